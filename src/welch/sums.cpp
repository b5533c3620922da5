// Adding sums together, and the reduction of a pair's spectra.
#include "sums.hpp"

namespace welch {

void Sums::add(const Sums& other) noexcept
{
    for (size_t j = 0; j < xx.size(); ++j) {
        xx[j] += other.xx[j];
        yy[j] += other.yy[j];
        xy[j] += other.xy[j];
    }
    frames += other.frames;
}

void MatrixSums::add(const MatrixSums& other) noexcept
{
    for (size_t k = 0; k < s.size(); ++k) s[k] += other.s[k];
    frames += other.frames;
}

// The scratch of the most parts a block of any size is shared into.
PairReduction::PairReduction(Sums& target, int threads_)
    : sums(&target),
      threads(threads_),
      scratch(static_cast<size_t>(spectra_scratch(PY_SSIZE_T_MAX, static_cast<Py_ssize_t>(target.xx.size()),
                                                  threads_)))
{
}

Reduction PairReduction::reduction() noexcept
{
    auto add = [](void* context, const std::complex<double>* spectra, Py_ssize_t count) {
        PairReduction& r = *static_cast<PairReduction*>(context);
        Sums& s = *r.sums;
        add_spectra(spectra, count, static_cast<Py_ssize_t>(s.xx.size()), s.xx.data(), s.yy.data(), s.xy.data(),
                    r.threads, r.scratch.data());
    };
    return Reduction{add, this, 0};
}

}  // namespace welch
