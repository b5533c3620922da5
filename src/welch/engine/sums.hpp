// The sums that the accumulators hold: those of a pair (Welch) and the
// cross-spectral matrix of C channels (WelchMatrix).
#pragma once

#include "buffer.hpp"

#include <complex>

namespace welch {

struct PairSums {
    Buffer<double> xx, yy;
    Buffer<std::complex<double>> xy;
    long long frames = 0;

    PairSums() noexcept = default;  // of no bins
    explicit PairSums(Py_ssize_t bins)
        : xx(static_cast<size_t>(bins)), yy(static_cast<size_t>(bins)), xy(static_cast<size_t>(bins))
    {
    }
    void add(const PairSums& other) noexcept;
};

// The matrix of C channels over Nout bins.  Bin j's C x C block starts at
// s[j * C * C]; its element (i, l), at i * C + l, is the sum over frames of
// conj(F_i) F_l for l <= i.  The elements above the diagonal (l > i) are
// not kept up to date: the sums are Hermitian, so only the lower triangle
// and the real diagonal are read (value() below).
struct MatrixSums {
    Buffer<std::complex<double>> s;
    Py_ssize_t channels = 0, bins = 0;
    long long frames = 0;

    MatrixSums() noexcept = default;
    MatrixSums(Py_ssize_t c, Py_ssize_t nout) : s(static_cast<size_t>(c * c * nout)), channels(c), bins(nout) {}
    // Sums for a feed to set (run_engine's first batch writes every element
    // kept): its memory is not written here.  Until frames is above 0 they
    // hold nothing to read or add.
    static MatrixSums unset(Py_ssize_t c, Py_ssize_t nout)
    {
        MatrixSums m;
        m.s = Buffer<std::complex<double>>::unset(static_cast<size_t>(c * c * nout));
        m.channels = c;
        m.bins = nout;
        return m;
    }
    // S[i, l] of bin j, from the lower triangle.
    std::complex<double> value(Py_ssize_t i, Py_ssize_t l, Py_ssize_t j) const noexcept
    {
        const std::complex<double>* b = s.data() + j * channels * channels;
        if (l < i) return b[i * channels + l];
        if (l > i) return std::conj(b[l * channels + i]);
        return b[i * channels + i].real();
    }
    // Adds the elements kept (of sums with frames, where the others may be unset).
    void add(const MatrixSums& other) noexcept;
};

}  // namespace welch
