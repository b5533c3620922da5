// Adding sums together, and the layout of the products reduction's sums.
#include "sums.hpp"

#include <cstdint>
#include <cstring>
#include <new>

namespace welch {

namespace {

// Makes room in a median's `store` of `frames` sets of `size` doubles for
// `more` sets beyond them, keeping them: the memory grows by half at least,
// so that a stream of small feeds copies each frame a few times, not once a
// feed.  Throws std::bad_alloc.
void reserve_frames(Buffer<double>& store, size_t size, long long frames, long long more)
{
    if (size == 0 || more <= 0) return;
    const size_t most = static_cast<size_t>(PTRDIFF_MAX) / sizeof(double) / size;
    if (static_cast<unsigned long long>(frames) + static_cast<unsigned long long>(more) > most) throw std::bad_alloc();
    const size_t kept = static_cast<size_t>(frames) * size;
    const size_t need = kept + static_cast<size_t>(more) * size;
    if (need <= store.size()) return;
    size_t grown = store.size() + store.size() / 2;
    if (grown < need || grown / size > most) grown = need;
    Buffer<double> bigger = Buffer<double>::unset(grown);
    if (kept > 0) std::memcpy(bigger.data(), store.data(), kept * sizeof(double));
    store = std::move(bigger);
}

}  // namespace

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
    reserve_frames(store, set_size(), frames, more);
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

// The products' layout and sums ------------------------------------------

Products ChannelLayout::view(double* store) const noexcept
{
    Products p;
    p.signals = signals.data();
    p.signal_count = channels;
    p.products = products.data();
    p.product_count = static_cast<Py_ssize_t>(products.size());
    p.two_sided = complex;
    p.store = store;
    return p;
}

bool ChannelLayout::same(const ChannelLayout& o) const noexcept
{
    return channels == o.channels && complex == o.complex && median == o.median && has_pairs == o.has_pairs &&
           nfft == o.nfft && pairs == o.pairs;
}

ChannelSums::ChannelSums(ChannelLayout&& l) : layout(std::move(l))
{
    if (!layout.median) sums = Buffer<double>(layout.size);
}

ChannelSums::ChannelSums(const ChannelSums& other)
    : layout(other.layout), sums(other.sums), store(Buffer<double>::unset(other.stored())), frames(other.frames)
{
    if (stored() > 0) std::memcpy(store.data(), other.store.data(), stored() * sizeof(double));
}

ChannelSums& ChannelSums::operator=(const ChannelSums& other)
{
    if (this != &other) *this = ChannelSums(other);
    return *this;
}

void ChannelSums::reserve(long long more)
{
    reserve_frames(store, layout.size, frames, more);
}

void ChannelSums::add(const ChannelSums& other)
{
    if (layout.median) {
        reserve(other.frames);
        if (other.stored() > 0)
            std::memcpy(store.data() + stored(), other.store.data(), other.stored() * sizeof(double));
    } else {
        for (size_t i = 0; i < sums.size(); ++i) sums[i] += other.sums[i];
    }
    frames += other.frames;
}

Buffer<double> ChannelSums::summed() const
{
    if (!layout.median) return sums;
    const size_t size = layout.size;
    Buffer<double> out(size);
    for (long long k = 0; k < frames; ++k) {
        const double* row = store.data() + static_cast<size_t>(k) * size;
        for (size_t i = 0; i < size; ++i) out[i] += row[i];
    }
    return out;
}

// The products of a layout whose channels, pairs, complex, nfft and
// average are set: the C powers, one cross product per pair of two
// channels, and their offsets in a set.
void complete_layout(ChannelLayout& l)
{
    const Py_ssize_t C = l.channels, P = l.pair_count();
    Py_ssize_t cross = 0;
    for (Py_ssize_t k = 0; k < P; ++k) cross += l.pairs[2 * k] != l.pairs[2 * k + 1];
    // A set of C real and `cross` complex products of every bin, refused
    // where it is past any memory before it is multiplied out.
    const size_t bins = static_cast<size_t>(l.bins());
    const size_t widths = static_cast<size_t>(C) + 2 * static_cast<size_t>(cross);
    if (bins > static_cast<size_t>(PTRDIFF_MAX) / sizeof(double) / widths) throw std::bad_alloc();
    l.signals = Buffer<Signal>(static_cast<size_t>(C));
    for (Py_ssize_t c = 0; c < C; ++c) {
        l.signals[c].re = l.complex ? 2 * c : c;
        l.signals[c].im = l.complex ? 2 * c + 1 : -1;
    }
    l.products = Buffer<Product>(static_cast<size_t>(C + cross));
    l.offsets = Buffer<size_t>(static_cast<size_t>(C + cross));
    l.pair_product = Buffer<Py_ssize_t>(static_cast<size_t>(P));
    for (Py_ssize_t c = 0; c < C; ++c) {
        l.products[c].a = l.products[c].b = c;
        l.offsets[c] = static_cast<size_t>(c) * bins;
    }
    Py_ssize_t q = C;
    for (Py_ssize_t k = 0; k < P; ++k) {
        const Py_ssize_t i = l.pairs[2 * k], j = l.pairs[2 * k + 1];
        if (i == j) {
            l.pair_product[k] = i;
            continue;
        }
        l.products[q].a = i;
        l.products[q].b = j;
        l.offsets[q] = (static_cast<size_t>(C) + 2 * static_cast<size_t>(q - C)) * bins;
        l.pair_product[k] = q++;
    }
    l.size = widths * bins;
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
