// The products of WelchMatrix, its reduction on the feed engine: for every
// bin, the spectra of a batch of frames laid out as a C x k matrix and added
// to the bin's sums as a Hermitian rank-k update by BLAS zherk (SciPy's,
// module.hpp).
#pragma once

#include "engine.hpp"
#include "module.hpp"

namespace welch {

// The most channels the reduction lays out (its tile, on each thread's
// stack, holds a batch of at least 8 frames of every channel).
constexpr Py_ssize_t kMostChannels = 1024;

// The reduction into sums laid out as MatrixSums keeps them (sums.hpp):
// 2 C^2 Nout doubles, with the zherk of `st` (which outlives the run).
Reduction matrix_reduction(const ModuleState& st, Py_ssize_t channels, Py_ssize_t bins) noexcept;

}  // namespace welch
