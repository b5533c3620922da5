// Adding sums together.
#include "sums.hpp"

namespace welch {

void PairSums::add(const PairSums& other) noexcept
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
    if (other.frames == 0) return;  // zeros, or a feed's unset sums
    for (Py_ssize_t j = 0; j < bins; ++j) {
        std::complex<double>* to = s.data() + j * channels * channels;
        const std::complex<double>* from = other.s.data() + j * channels * channels;
        for (Py_ssize_t i = 0; i < channels; ++i)
            for (Py_ssize_t l = 0; l <= i; ++l) to[i * channels + l] += from[i * channels + l];
    }
    frames += other.frames;
}

}  // namespace welch
