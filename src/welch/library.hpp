// The Python objects the module calls and the names it looks up, imported
// and interned once when the module is executed.
#pragma once

#include "estimator/ref.hpp"

namespace welch {

using estimator::Kept;
using estimator::Ref;

struct Library {
    Kept asarray, empty, float64, complex128;  // numpy
    Kept rfftfreq;                             // numpy.fft.rfftfreq
    Kept rfft;                                 // scipy.fft.rfft
    Kept namespace_type;                       // types.SimpleNamespace: what a pickle rebuilds the set-up from
    Kept cpu_count;                            // os.cpu_count
    // Interned names.
    Kept NFT, Nstep, Nout, window, rate, dtype, kind, workers, constant, linear, density, spectrum;
};

extern Library lib;

// Imports and interns everything above; throws Failure.
void load_library();

}  // namespace welch
