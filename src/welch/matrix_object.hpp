// The WelchMatrix type: the cross-spectral matrix of C channels, its object
// struct, and the parts of its methods that live in files shared with
// Welch: the estimates (estimates.cpp), pickling (pickling.cpp) and the
// slots both types share (accumulator.hpp).
#pragma once

#include "welch/engine/object_lock.hpp"
#include "welch/engine/sums.hpp"
#include "welch_object.hpp"

namespace welch {

// The most channels a WelchMatrix takes.
constexpr Py_ssize_t kMostChannels = 1024;

// What a WelchMatrix object holds.  Invariants, from construction on:
//  - setup is complete and checked; f has Nout frequencies;
//  - sums hold C x C sums of each bin (Nout bins, or nfft for complex
//    signals), or the median's frames' products, and the frame count;
//  - pending holds fewer than NFT samples of each of the engine's channels
//    (C, or 2C for complex signals: real and imaginary parts), or none and
//    a gap (skip) shorter than Nstep.
// setup and f never change; sums and pending are read and written only
// under the object's lock (engine/object_lock.hpp), and feed and __setstate__
// compute into local storage and write them only at their end, so a reader
// never sees a half-done call.
struct MatrixCore {
    Setup setup;
    Buffer<double> f;
    MatrixSums sums;
    Pending pending;
};

// The object holds its MatrixCore and its lock in its own memory, as a Welch
// object does: both are made in place by new_matrix, right after the
// object's allocation, and ended by its dealloc.  It holds no reference but
// those to its type and to a callable detrend (setup.function), which its
// traverse and clear visit.
struct MatrixObject {
    PyObject_HEAD ModuleState* state;  // the state of the module of its type, which the type keeps alive
    ObjectLock lock;
    MatrixCore core;
};

// A new WelchMatrix object of the module's type owning `core` (whose sums,
// when empty, are made of setup.nout bins and `channels` channels).
Ref new_matrix(ModuleState& st, MatrixCore&& core, Py_ssize_t channels);

// Estimates ------------------------------------------------------------------

// (f, P) with P of shape (C, C, Nout), (f, P) with P the (C, Nout) diagonal,
// and (f, Coh) of shape (C, C, Nout); ValueError while no frame was added.
Ref csd(const ModuleState& st, const MatrixCore& c, Scaling scaling);
Ref welch(const ModuleState& st, const MatrixCore& c, Scaling scaling);
Ref coherence(const ModuleState& st, const MatrixCore& c);

// The raw sums S (a median's: over its frames) as a complex128 array of
// shape (C, C, bins), Hermitian in (i, l) with a real diagonal, and the
// converse, from anything numpy.asarray makes a (C, C, bins) complex array
// of (its lower triangle
// and the real part of its diagonal are read; ValueError for another
// shape; the frame count is left 0).
Ref matrix_array(const ModuleState& st, const MatrixSums& sums);
MatrixSums matrix_from_array(const ModuleState& st, PyObject* obj, Py_ssize_t channels, Py_ssize_t bins);

// The same two in memory of the caller's: the C x C x bins values of
// matrix_array written at `out`; and sums (frames 0) from such values at
// `data`, element (i, l, j) at byte i * strides[0] + l * strides[1] +
// j * strides[2] (only the lower triangle is read).
void matrix_values(const MatrixSums& sums, std::complex<double>* out);
MatrixSums matrix_of_values(Py_ssize_t channels, Py_ssize_t bins, const char* data, const Py_ssize_t* strides);

// Pickling -------------------------------------------------------------------

// (type, (namespace, channels, detrend, workers), state): __reduce__, the
// type a functools.partial holding onesided, complex and average where any
// is not its default.
Ref reduce(MatrixObject* self);

// __setstate__: converts and checks every part of `state` before it
// changes anything.
void set_state(MatrixObject* self, PyObject* state);

}  // namespace welch
