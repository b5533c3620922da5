// Adding sums together.
#include "sums.hpp"

#include <cstdint>
#include <cstring>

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

MatrixSums::MatrixSums(const MatrixSums& other)
    : s(other.s), store(Buffer<double>::unset(other.stored())), channels(other.channels), bins(other.bins),
      complex(other.complex), median(other.median), frames(other.frames)
{
    if (stored() > 0) std::memcpy(store.data(), other.store.data(), stored() * sizeof(double));
}

MatrixSums& MatrixSums::operator=(const MatrixSums& other)
{
    if (this != &other) *this = MatrixSums(other);
    return *this;
}

void MatrixSums::reserve(long long more)
{
    const size_t size = set_size();
    if (size == 0 || more <= 0) return;
    const size_t most = static_cast<size_t>(PTRDIFF_MAX) / sizeof(double) / size;
    if (static_cast<unsigned long long>(frames) + static_cast<unsigned long long>(more) > most) throw std::bad_alloc();
    const size_t need = (static_cast<size_t>(frames) + static_cast<size_t>(more)) * size;
    if (need <= store.size()) return;
    size_t grown = store.size() + store.size() / 2;
    if (grown < need || grown / size > most) grown = need;
    Buffer<double> bigger = Buffer<double>::unset(grown);
    if (stored() > 0) std::memcpy(bigger.data(), store.data(), stored() * sizeof(double));
    store = std::move(bigger);
}

void MatrixSums::add(const MatrixSums& other)
{
    if (other.frames == 0) return;  // zeros, or a feed's unset sums
    if (median) {
        reserve(other.frames);
        std::memcpy(store.data() + stored(), other.store.data(), other.stored() * sizeof(double));
        frames += other.frames;
        return;
    }
    for (Py_ssize_t j = 0; j < bins; ++j) {
        std::complex<double>* to = s.data() + j * channels * channels;
        const std::complex<double>* from = other.s.data() + j * channels * channels;
        for (Py_ssize_t i = 0; i < channels; ++i)
            for (Py_ssize_t l = 0; l <= i; ++l) to[i * channels + l] += from[i * channels + l];
    }
    frames += other.frames;
}

}  // namespace welch
