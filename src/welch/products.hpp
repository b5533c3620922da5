// The products of WelchMatrix: for every bin, the spectra of a block's
// frames laid out as a C x k matrix and added to the bin's sums as a
// Hermitian rank-k update by BLAS zherk (SciPy's, library.hpp).
#pragma once

#include "sums.hpp"

namespace welch {

struct MatrixReduction {
    MatrixSums* sums;
    int threads;
    Py_ssize_t most_frames;           // frames per block
    Buffer<std::complex<double>> tiles;  // each thread's laid-out spectra

    MatrixReduction(MatrixSums& target, Py_ssize_t nft, int threads);
    Reduction reduction() noexcept;
};

}  // namespace welch
