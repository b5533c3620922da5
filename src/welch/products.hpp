// The products of WelchMatrix, its reduction by bins on the feed engine:
// for every bin, the spectra of a batch of k frames, a k x C matrix, added
// to the bin's sums as a Hermitian rank-k update by BLAS zherk (SciPy's,
// module.hpp), within the BLAS's limits (products.cpp); one channel's sums,
// |F|^2, without BLAS.
#pragma once

#include "engine.hpp"
#include "module.hpp"

namespace welch {

// The most channels a WelchMatrix takes.
constexpr Py_ssize_t kMostChannels = 1024;

// The reduction into sums laid out as MatrixSums keeps them (sums.hpp):
// 2 C^2 Nout doubles, with the zherk of `st` (which outlives the run).  Its
// prepare step refuses, with MemoryError, a run whose calls of the BLAS
// would find no memory for their buffers.
Reduction matrix_reduction(const ModuleState& st, Py_ssize_t channels, Py_ssize_t bins) noexcept;

}  // namespace welch
