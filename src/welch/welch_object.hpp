// The Welch accumulator type: its object struct, and the parts of its
// methods that live in files of their own: the estimates (estimates.cpp)
// and pickling (pickling.cpp).  The slots it shares with WelchMatrix are
// in accumulator.hpp.
#pragma once

#include "feed.hpp"
#include "welch/engine/object_lock.hpp"
#include "welch/engine/sums.hpp"

namespace welch {

// What a Welch object holds.  Invariants, from construction on:
//  - setup is complete and checked; f has the estimates' bins;
//  - sums have the layout of the products reduction of x and y (signals 0
//    and 1; products (0, 0), (1, 1), (0, 1): a set is XX, YY, then XY as
//    complex values) of Nout bins, or nfft for complex signals; real
//    signals' mean is summed by the fused pair reduction, whose sums are
//    laid out alike, the others' by the products reduction; the median's
//    store holds every frame's set (ChannelSums);
//  - pending holds fewer than NFT samples of each of the engine's channels
//    (x and y, or the real and imaginary parts of each), or none and a gap
//    (skip) shorter than Nstep.
// setup and f never change; sums and pending are read and written only
// under the object's lock (engine/object_lock.hpp), and feed and __setstate__
// compute into local storage and write them only at their end, so a reader
// never sees a half-done call.
struct PairCore {
    Setup setup;
    Buffer<double> f;
    ChannelSums sums;
    Pending pending;
};

// The object holds its PairCore and its lock in its own memory: both are made in
// place by new_welch, right after the object's allocation, and ended by its
// dealloc.  It holds no reference but those to its type and to a callable
// detrend (setup.function), which its traverse and clear visit.
struct WelchObject {
    PyObject_HEAD ModuleState* state;  // the state of the module of its type, which the type keeps alive
    ObjectLock lock;
    PairCore core;
};

// A new Welch object of the module's type owning `core`.
Ref new_welch(ModuleState& st, PairCore&& core);

// Estimates ------------------------------------------------------------------

enum class Scaling { Density, Spectrum };

Scaling parse_scaling(const ModuleState& st, PyObject* scaling);

// (f, Pxy), (f, Pxx, Pyy) and (f, Cxy); ValueError while no frame was added.
Ref csd(const ModuleState& st, const PairCore& c, Scaling scaling);
Ref welch(const ModuleState& st, const PairCore& c, Scaling scaling);
Ref coherence(const ModuleState& st, const PairCore& c);

// Pickling -------------------------------------------------------------------

// (type, (namespace, detrend, workers), state): __reduce__; the type a
// functools.partial holding the options where they are not the defaults.
Ref reduce(WelchObject* self);

// __setstate__: converts and checks every part of `state` before it
// changes anything.
void set_state(WelchObject* self, PyObject* state);

}  // namespace welch
