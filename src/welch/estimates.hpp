// The averaged one-sided estimates from the sums: csd, welch, coherence, of
// a pair and of the matrix of C channels.
#pragma once

#include "sums.hpp"

namespace welch {

enum class Scaling { Density, Spectrum };

Scaling parse_scaling(PyObject* scaling);

// (f, Pxy), (f, Pxx, Pyy) and (f, Cxy); ValueError while no frame was added.
Ref csd(const Setup& setup, const Buffer<double>& f, const Sums& sums, Scaling scaling);
Ref welch(const Setup& setup, const Buffer<double>& f, const Sums& sums, Scaling scaling);
Ref coherence(const Buffer<double>& f, const Sums& sums);

// (f, P) with P of shape (C, C, Nout), (f, P) with P the (C, Nout) diagonal,
// and (f, Coh) of shape (C, C, Nout).
Ref matrix_csd(const Setup& setup, const Buffer<double>& f, const MatrixSums& sums, Scaling scaling);
Ref matrix_welch(const Setup& setup, const Buffer<double>& f, const MatrixSums& sums, Scaling scaling);
Ref matrix_coherence(const Buffer<double>& f, const MatrixSums& sums);

// The raw sums S as a complex128 array of shape (C, C, Nout), Hermitian in
// (i, l) with a real diagonal.
Ref matrix_array(const MatrixSums& sums);

// The converse, from anything numpy.asarray makes a (C, C, Nout) complex128
// array of (its lower triangle and the real part of its diagonal are read);
// ValueError for another shape.  The frame count is left 0.
MatrixSums matrix_from_array(PyObject* obj, Py_ssize_t channels, Py_ssize_t bins);

}  // namespace welch
