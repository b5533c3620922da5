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

// The matrix of C channels over `bins` bins: Nout (real signals: the
// estimates put two-sided ones together from them) or nfft (complex
// signals, every bin in the FFT's order).
//
// The mean's sums, s: bin j's C x C block starts at s[j * C * C]; its
// element (i, l), at i * C + l, is the sum over frames of conj(F_i) F_l for
// l <= i.  Only that lower triangle (with the real diagonal) is written,
// copied and read (value() below): the sums are Hermitian, and the elements
// above the diagonal are left as they are (unset memory).  While frames is
// 0 the sums are zeros and s holds no memory at all: an accumulator made
// for many channels costs nothing until its first frames come, which are
// then taken over in place (take()) rather than added to zeros kept beside
// them.
//
// The median's frames, store (s is empty then): each frame's products, one
// set of C^2 bins doubles a frame, frame after frame.  A set holds the
// products (i, l), l <= i, row after row (i), each row's l in order: a
// power (l == i) is `bins` doubles, a cross product conj(F_i) F_l `bins`
// complex values (re, im interleaved); so product (i, l) starts at
// (i^2 + 2 l) bins (offset()).  The store's memory may hold more, for the
// frames of later feeds.
struct MatrixSums {
    Buffer<std::complex<double>> s;
    Buffer<double> store;
    Py_ssize_t channels = 0, bins = 0;
    bool complex = false;  // of complex signals: bins is nfft
    bool median = false;   // every frame's products kept, in store
    long long frames = 0;

    MatrixSums() noexcept = default;
    // Empty sums of the options given (no memory yet; a median's store
    // holds no frame).
    MatrixSums(Py_ssize_t c, Py_ssize_t b, bool is_complex = false, bool is_median = false) noexcept
        : channels(c), bins(b), complex(is_complex), median(is_median)
    {
    }
    MatrixSums(const MatrixSums& other);
    MatrixSums& operator=(const MatrixSums& other);
    MatrixSums(MatrixSums&&) noexcept = default;
    MatrixSums& operator=(MatrixSums&&) noexcept = default;

    // Sums whose lower triangle the caller sets (a feed's: run_engine's
    // first batch writes every element kept; or a state's): their memory
    // is not written here.  Until frames is above 0 they hold nothing to
    // read or add.
    static MatrixSums unset(Py_ssize_t c, Py_ssize_t nout, bool is_complex = false)
    {
        MatrixSums m(c, nout, is_complex);
        m.s = Buffer<std::complex<double>>::unset(static_cast<size_t>(c * c * nout));
        return m;
    }
    // S[i, l] of bin j, from the lower triangle (the mean's, of frames).
    std::complex<double> value(Py_ssize_t i, Py_ssize_t l, Py_ssize_t j) const noexcept
    {
        const std::complex<double>* b = s.data() + j * channels * channels;
        if (l < i) return b[i * channels + l];
        if (l > i) return std::conj(b[l * channels + i]);
        return b[i * channels + i].real();
    }
    // Whether every element of the lower triangle is 0 (true of sums
    // without memory).
    bool zero() const noexcept;
    // The median's: the doubles of one frame's set, the first of product
    // (i, l) (l <= i) in it, and the doubles of the frames kept.
    size_t set_size() const noexcept { return static_cast<size_t>(channels * channels) * static_cast<size_t>(bins); }
    size_t offset(Py_ssize_t i, Py_ssize_t l) const noexcept
    {
        return static_cast<size_t>(i * i + 2 * l) * static_cast<size_t>(bins);
    }
    size_t stored() const noexcept { return median ? static_cast<size_t>(frames) * set_size() : 0; }
    // Makes room in store for `more` frames beyond those it holds, keeping
    // them (the memory grows by half at least, so that a stream of small
    // feeds copies each frame a few times, not once a feed); throws
    // std::bad_alloc.
    void reserve(long long more);
    // Adds the elements kept (of sums with frames, where the others may be
    // unset), or another median's frames after these (throws
    // std::bad_alloc).
    void add(const MatrixSums& other);
    // add() of a mean's sums that are no longer needed: where these hold
    // no frame yet, their memory is taken over in place of a new matrix
    // (the same values: 0 + v, which turns -0 into +0, as adding to zeros
    // does).
    void take(MatrixSums&& other);
};

}  // namespace welch
