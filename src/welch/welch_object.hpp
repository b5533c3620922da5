// The Welch accumulator type: its object struct, and the parts of its
// methods that live in files of their own: the estimates (estimates.cpp)
// and pickling (pickling.cpp).
#pragma once

#include "feed.hpp"

namespace welch {

// What a Welch object holds.  Invariants, from construction on:
//  - setup is complete and checked; f has Nout frequencies;
//  - sums hold Nout bins each and the frame count;
//  - pending holds fewer than NFT samples of each signal, or none and a
//    gap (skip) shorter than Nstep.
// feed computes into local storage and writes these only at its end, with
// the interpreter lock held, so a reader never sees a half-done call.
struct Core {
    Setup setup;
    Buffer<double> f;
    Sums sums;
    Pending pending;
};

struct WelchObject {
    PyObject_HEAD
    Core* core;          // never NULL once tp_new returned it
    ModuleState* state;  // the state of the module of its type, which the type keeps alive
    PyObject* f;         // the `f` attribute, a float64 array
    bool busy;           // a feed or __setstate__ is running on it
};

// A new Welch object of the module's type owning `core`.
Ref new_welch(ModuleState& st, Core&& core);

// Estimates ------------------------------------------------------------------

enum class Scaling { Density, Spectrum };

Scaling parse_scaling(const ModuleState& st, PyObject* scaling);

// (f, Pxy), (f, Pxx, Pyy) and (f, Cxy); ValueError while no frame was added.
Ref csd(const ModuleState& st, const Core& c, Scaling scaling);
Ref welch(const ModuleState& st, const Core& c, Scaling scaling);
Ref coherence(const ModuleState& st, const Core& c);

// Pickling -------------------------------------------------------------------

// (type, (namespace, detrend, workers), state): __reduce__.
Ref reduce(WelchObject* self);

// __setstate__: converts and checks every part of `state` before it
// changes anything.
void set_state(WelchObject* self, PyObject* state);

}  // namespace welch
