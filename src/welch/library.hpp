// The Python objects the module calls and the names it looks up, imported
// and interned once when the module is executed.
#pragma once

#include "estimator/ref.hpp"

#include <complex>

namespace welch {

using estimator::Kept;
using estimator::Ref;

struct Library {
    Kept asarray, empty, float64, complex128;  // numpy
    Kept rfftfreq;                             // numpy.fft.rfftfreq
    Kept rfft;                                 // scipy.fft.rfft
    Kept namespace_type;                       // types.SimpleNamespace: what a pickle rebuilds the set-up from
    Kept cpu_count;                            // os.cpu_count
    // BLAS zherk, SciPy's (scipy.linalg.cython_blas), callable without the
    // interpreter lock: c := alpha a a^H + beta c (trans 'N') on one triangle.
    void (*zherk)(char* uplo, char* trans, int* n, int* k, double* alpha, std::complex<double>* a, int* lda,
                  double* beta, std::complex<double>* c, int* ldc) = nullptr;
    // Interned names.
    Kept NFT, Nstep, Nout, window, rate, dtype, kind, workers, constant, linear, density, spectrum, ndim, shape;
};

extern Library lib;

// Imports and interns everything above; throws Failure.
void load_library();

}  // namespace welch
