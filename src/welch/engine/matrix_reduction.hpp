// The matrix reduction (WelchMatrix's), a reduction by bins on the feed
// engine: for every bin, the spectra of a batch of k frames, a k x C matrix,
// added to the bin's sums as a Hermitian rank-k update by BLAS zherk, within
// the BLAS's limits (matrix_reduction.cpp); one channel's sums, |F|^2,
// without BLAS.  Complex signals, two real channels of the engine each, are
// put together from their parts' spectra bin by bin before the update.
#pragma once

#include "buffer.hpp"
#include "engine.hpp"

#include <complex>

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

// The matrix of C complex signals, engine channel 2c the real part of
// signal c and 2c + 1 its imaginary part, into sums laid out as MatrixSums
// keeps them with nfft bins (every bin, in the FFT's order): 2 C^2 nfft
// doubles.  The run's context, made by the caller, which keeps it (and the
// zherk) until the run is over: the reduction's prepare step makes one
// scratch matrix a part here (MemoryError where it cannot), in which each
// call of the reduction puts a bin's complex spectra together.
class ComplexMatrix {
public:
    ComplexMatrix(const Zherk& zherk, Py_ssize_t channels, Py_ssize_t nfft) noexcept
        : zherk_(zherk), channels_(channels), nfft_(nfft)
    {
    }
    ComplexMatrix(const ComplexMatrix&) = delete;
    ComplexMatrix& operator=(const ComplexMatrix&) = delete;

    Reduction reduction() noexcept;

private:
    static bool prepare(const void* context, int parts) noexcept;
    static void add(const void* context, const Spectra& spectra, Py_ssize_t first, Py_ssize_t last,
                    double* sums) noexcept;
    static void add_powers(const void* context, const Spectra& spectra, Py_ssize_t first, Py_ssize_t last,
                           double* sums) noexcept;
    std::complex<double>* take() noexcept;
    void give_back(const std::complex<double>* scratch) noexcept;

    const Zherk& zherk_;
    Py_ssize_t channels_, nfft_;
    Buffer<std::complex<double>> scratch_;  // a k x C matrix (k up to a batch) for each part
    Buffer<int> taken_;                     // whether a call uses each part's, read and written atomically
};

}  // namespace welch
