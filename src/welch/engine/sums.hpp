// The sums that the accumulators hold: those of a pair (the one-call
// accumulate), the cross-spectral matrix of C channels (WelchMatrix), and
// those of the products reduction (engine.hpp) of given signals and products
// (WelchChannels, and Welch's pair: x and y, the products (0, 0), (1, 1)
// and (0, 1)).
#pragma once

#include "buffer.hpp"
#include "engine.hpp"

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

// What an accumulator's sums are of, fixed at its making: C signals (real,
// or complex: two channels of the engine each, real part then imaginary
// part), the products kept of them (the C powers first, then one cross
// product for each pair (i, j), i != j), and how they are averaged.
struct ChannelLayout {
    Py_ssize_t channels = 0;          // C
    bool complex = false;             // complex signals: the engine's sums are two-sided
    bool median = false;              // average="median": every frame's products are kept
    bool has_pairs = false;           // pairs given (possibly none), else None
    Buffer<Py_ssize_t> pairs;         // (i, j) of each pair, 2 per pair
    Buffer<Py_ssize_t> pair_product;  // the product of each pair (a power where i == j)
    Buffer<Signal> signals;           // C
    Buffer<Product> products;         // C powers, then the cross products
    Buffer<size_t> offsets;           // of each product in one set
    Py_ssize_t nfft = 0;
    size_t size = 0;  // doubles in one set

    Py_ssize_t pair_count() const noexcept { return static_cast<Py_ssize_t>(pairs.size() / 2); }
    Py_ssize_t engine_channels() const noexcept { return complex ? 2 * channels : channels; }
    // The bins of each product in the sums (the engine's); the estimates'
    // follow the set-up's onesided.
    Py_ssize_t bins() const noexcept { return complex ? nfft : nfft / 2 + 1; }
    // The engine's view of it; `store` as Products::store.
    Products view(double* store) const noexcept;
    // Whether two layouts hold the same products averaged alike.
    bool same(const ChannelLayout& other) const noexcept;
};

// The sums: for the mean, one set (layout.size doubles) summed over the
// frames; for the median, every frame's own set, frame after frame (frames
// x layout.size doubles of `store`, whose memory may hold more, for the
// frames of later feeds).
struct ChannelSums {
    ChannelLayout layout;
    Buffer<double> sums;   // the mean's
    Buffer<double> store;  // the median's: at least frames * layout.size doubles
    long long frames = 0;

    ChannelSums() noexcept = default;
    explicit ChannelSums(ChannelLayout&& l);
    ChannelSums(const ChannelSums& other);
    ChannelSums& operator=(const ChannelSums& other);
    ChannelSums(ChannelSums&&) noexcept = default;
    ChannelSums& operator=(ChannelSums&&) noexcept = default;

    // The doubles of the frames kept (none for the mean).
    size_t stored() const noexcept { return layout.median ? static_cast<size_t>(frames) * layout.size : 0; }
    // Makes room in `store` for `more` frames beyond those it holds, keeping
    // them (the memory grows by half at least, so that a stream of small
    // feeds copies each frame a few times, not once a feed); throws
    // std::bad_alloc.
    void reserve(long long more);
    // Adds another's frames (the same layout): their sums, or their frames
    // after these.  Throws std::bad_alloc (the median's store).
    void add(const ChannelSums& other);
    // The sums over the frames: the mean's, or the stored frames' added
    // frame after frame (the same bits however the frames came).
    Buffer<double> summed() const;
};

// Completes a layout whose channels, pairs, complex, nfft and average are
// set: the C powers, one cross product per pair of two channels, and their
// offsets in a set.  Throws std::bad_alloc where a set is past any memory.
void complete_layout(ChannelLayout& l);

}  // namespace welch
