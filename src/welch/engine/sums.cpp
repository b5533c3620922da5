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

namespace {

// The lower triangle of n bins of C x C sums, bin after bin, row after row:
// each row's elements l <= i are contiguous.
void copy_lower(std::complex<double>* to, const std::complex<double>* from, Py_ssize_t C, Py_ssize_t n) noexcept
{
    for (Py_ssize_t j = 0; j < n; ++j, to += C * C, from += C * C)
        for (Py_ssize_t i = 0; i < C; ++i)
            std::memcpy(to + i * C, from + i * C, static_cast<size_t>(i + 1) * sizeof(std::complex<double>));
}

// 0 + v of each part, as adding to zeros gives it (-0 becomes +0, every
// other value stays as it is).
inline std::complex<double> from_zero(const std::complex<double>& v) noexcept
{
    return {0.0 + v.real(), 0.0 + v.imag()};
}

}  // namespace

MatrixSums::MatrixSums(const MatrixSums& other)
    : store(Buffer<double>::unset(other.stored())), channels(other.channels), bins(other.bins), complex(other.complex),
      median(other.median), frames(other.frames)
{
    if (!other.s.empty()) {
        s = Buffer<std::complex<double>>::unset(other.s.size());
        copy_lower(s.data(), other.s.data(), channels, bins);
    }
    if (stored() > 0) std::memcpy(store.data(), other.store.data(), stored() * sizeof(double));
}

bool MatrixSums::zero() const noexcept
{
    if (s.empty()) return true;
    const std::complex<double> nothing;
    for (Py_ssize_t j = 0; j < bins; ++j) {
        const std::complex<double>* b = s.data() + j * channels * channels;
        for (Py_ssize_t i = 0; i < channels; ++i)
            for (Py_ssize_t l = 0; l <= i; ++l)
                if (b[i * channels + l] != nothing) return false;  // NaN too
    }
    return true;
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
    if (frames == 0) {
        // Zeros (no memory): 0 + v into a matrix of their own.
        s = Buffer<std::complex<double>>::unset(static_cast<size_t>(channels * channels * bins));
        for (Py_ssize_t j = 0; j < bins; ++j) {
            std::complex<double>* to = s.data() + j * channels * channels;
            const std::complex<double>* from = other.s.data() + j * channels * channels;
            for (Py_ssize_t i = 0; i < channels; ++i)
                for (Py_ssize_t l = 0; l <= i; ++l) to[i * channels + l] = from_zero(from[i * channels + l]);
        }
        frames = other.frames;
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

void MatrixSums::take(MatrixSums&& other)
{
    if (median || frames > 0 || other.frames == 0) {
        add(other);
        return;
    }
    s = std::move(other.s);
    for (Py_ssize_t j = 0; j < bins; ++j) {
        std::complex<double>* b = s.data() + j * channels * channels;
        for (Py_ssize_t i = 0; i < channels; ++i)
            for (Py_ssize_t l = 0; l <= i; ++l) b[i * channels + l] = from_zero(b[i * channels + l]);
    }
    frames = other.frames;
}

}  // namespace welch
