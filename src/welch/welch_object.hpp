// The Welch accumulator type: its object struct and the functions the
// module and the pickling code need from it.
#pragma once

#include "sums.hpp"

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
    Core* core;       // never NULL once tp_new returned it
    PyObject* f;      // the `f` attribute, a float64 array
    bool busy;        // a feed or __setstate__ is running on it
};

// Creates the type (a new heap type, for each execution of the module).
Ref make_welch_type();

// A new Welch object of `type` owning `core`.
Ref new_welch(PyTypeObject* type, Core&& core);

bool is_welch(PyObject* obj) noexcept;

}  // namespace welch
