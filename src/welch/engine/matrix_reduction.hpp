// The matrix reduction (WelchMatrix's), a reduction by bins on the feed
// engine: for every bin, the spectra of a batch of k frames, a k x C matrix,
// added to the bin's sums as a Hermitian rank-k update by BLAS zherk, within
// the BLAS's limits (matrix_reduction.cpp); one channel's sums, |F|^2,
// without BLAS.
#pragma once

#include "engine.hpp"

namespace welch {

// BLAS zherk, callable without the interpreter lock: c := alpha a^H a +
// beta c (trans 'C') on one triangle.
using Zherk = void (*)(char* uplo, char* trans, int* n, int* k, double* alpha, void* a, int* lda, double* beta, void* c,
                       int* ldc);

// The reduction into sums laid out as MatrixSums keeps them (sums.hpp):
// 2 C^2 Nout doubles, with the zherk that `zherk` holds (kept by the caller,
// which outlives the run).  Its prepare step refuses, with MemoryError, a
// run whose calls of the BLAS would find no memory for their buffers.
Reduction matrix_reduction(const Zherk& zherk, Py_ssize_t channels, Py_ssize_t bins) noexcept;

}  // namespace welch
