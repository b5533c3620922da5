// The WelchMatrix type: the cross-spectral matrix of C channels, its object
// struct and what the module and the pickling code need from it.
#pragma once

#include "sums.hpp"

namespace welch {

// What a WelchMatrix object holds.  Invariants, from construction on:
//  - setup is complete and checked; f has Nout frequencies;
//  - sums hold C x C x Nout sums and the frame count;
//  - pending holds fewer than NFT samples of each channel, or none and a
//    gap (skip) shorter than Nstep.
// feed computes into local storage and writes these only at its end, with
// the interpreter lock held, so a reader never sees a half-done call.
struct MatrixCore {
    Setup setup;
    Buffer<double> f;
    MatrixSums sums;
    Pending pending;
};

struct MatrixObject {
    PyObject_HEAD
    MatrixCore* core;  // never NULL once tp_new returned it
    PyObject* f;       // the `f` attribute, a float64 array
    bool busy;         // a feed or __setstate__ is running on it
};

Ref make_matrix_type();

// A new WelchMatrix object of `type` owning `core` (whose sums, when
// empty, are made of setup.nout bins and `channels` channels).
Ref new_matrix(PyTypeObject* type, MatrixCore&& core, Py_ssize_t channels);

bool is_matrix(PyObject* obj) noexcept;

}  // namespace welch
