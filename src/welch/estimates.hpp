// The averaged one-sided estimates from the sums: csd, welch, coherence.
#pragma once

#include "feed.hpp"

namespace welch {

enum class Scaling { Density, Spectrum };

Scaling parse_scaling(PyObject* scaling);

// (f, Pxy), (f, Pxx, Pyy) and (f, Cxy); ValueError while no frame was added.
Ref csd(const Setup& setup, const Buffer<double>& f, const Sums& sums, Scaling scaling);
Ref welch(const Setup& setup, const Buffer<double>& f, const Sums& sums, Scaling scaling);
Ref coherence(const Buffer<double>& f, const Sums& sums);

}  // namespace welch
