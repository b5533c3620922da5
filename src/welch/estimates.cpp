// The estimates, scaled as SciPy's spectral functions scale theirs: the
// mean over frames, times 1/(rate sum(w^2)) ("density") or 1/sum(w)^2
// ("spectrum"), with every bin but DC, and Nyquist for an even nfft,
// doubled for the one-sided result.
#include "channels_object.hpp"
#include "matrix_object.hpp"
#include "welch_object.hpp"

#include "arrays.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace welch {

namespace {

void require_frames(long long frames)
{
    if (frames == 0) refuse(PyExc_ValueError, "no complete frame has been fed");
}

// The factor of bin j: scale, or twice it on the doubled bins of a
// one-sided estimate.
struct Factors {
    double scale;
    Py_ssize_t nfft, nout;
    bool onesided = true;
    double operator()(Py_ssize_t j) const noexcept
    {
        bool single = !onesided || j == 0 || (nfft % 2 == 0 && j == nout - 1);
        return single ? scale : 2.0 * scale;
    }
};

// The bins of an estimate: Nout, or (two-sided) every one of the nfft in
// numpy.fft.fftfreq order; bin j of the estimate is bin source(j) of the
// sums, conjugated where mirrored(j): one-sided sums (of real signals) give
// bin j above nfft / 2 as the conjugate of bin nfft - j, two-sided sums
// (of complex signals) hold every bin.
struct OutBins {
    Py_ssize_t count, nfft, nout;
    bool mirror;  // the sums are one-sided
    explicit OutBins(const Setup& s, bool two_sided_sums = false) noexcept
        : count(s.onesided ? s.nout : s.nfft), nfft(s.nfft), nout(s.nout), mirror(!two_sided_sums)
    {
    }
    bool mirrored(Py_ssize_t j) const noexcept { return mirror && j >= nout; }
    Py_ssize_t source(Py_ssize_t j) const noexcept { return mirrored(j) ? nfft - j : j; }
    std::complex<double> of(const std::complex<double>* sums, Py_ssize_t j) const noexcept
    {
        return mirrored(j) ? std::conj(sums[source(j)]) : sums[source(j)];
    }
};

// The scale of one frame's periodogram.
double scale_of(const Setup& setup, Scaling scaling)
{
    double sum = 0.0, squares = 0.0;
    for (double w : setup.window) {
        sum += w;
        squares += w * w;
    }
    return scaling == Scaling::Density ? 1.0 / (setup.rate * squares) : 1.0 / (sum * sum);
}

// The factors of an estimate over `frames` frames; ValueError while there
// is none.
Factors factors(const Setup& setup, long long frames, Scaling scaling)
{
    require_frames(frames);
    return Factors{scale_of(setup, scaling) / static_cast<double>(frames), setup.nfft, setup.nout, setup.onesided};
}

// (f, parts...): the estimate's parts after a new array holding the bin
// frequencies.
template <class... Parts>
Ref with_frequencies(const ModuleState& st, const Buffer<double>& f, const Parts&... parts)
{
    Ref freq = float_array(st, f.data(), static_cast<Py_ssize_t>(f.size()));
    return must(PyTuple_Pack(1 + sizeof...(parts), freq.get(), parts.get()...));
}

// A new array of `dtype` and shape, and a writable view of its elements.
struct Result {
    Ref array;
    TypedView view;
    Result(const ModuleState& st, const Py_ssize_t* shape, int ndim, PyObject* dtype, const common::ElementType& type)
    {
        array = empty_array(st, shape, ndim, dtype);
        Py_ssize_t size = 1;
        for (int d = 0; d < ndim; ++d) size *= shape[d];
        export_contiguous(view, array.get(), type, size);
    }
    std::complex<double>* complex_values() const noexcept
    {
        return reinterpret_cast<std::complex<double>*>(view.data());
    }
    double* float_values() const noexcept { return reinterpret_cast<double*>(view.data()); }
};

// The tiles of fill_matrix and read_matrix: kTileChannels x kTileChannels
// elements of kTileBins bins.  The sums are stored bin after bin (C x C
// complex values each, 1 MiB at C = 256), a (C, C, bins) array pair after
// pair: walking either in the other's order touches a new cache line (and
// at many channels a new page) for every value.  Over tiles both sides'
// lines stay in cache while they are used, the sums' tile of each bin
// being kTileChannels runs of kTileChannels values; and a tile below the
// diagonal is walked together with its mirror above it, which reads the
// same sums, so the sums are read once.  The tile of the sums' bins (16
// values x 16 rows x 16 bins, 64 KiB) and of the array's (2 x 256 runs of
// 256 bytes) fit in the second-level cache.
constexpr Py_ssize_t kTileChannels = 16;
constexpr Py_ssize_t kTileBins = 16;

// Element (i, l, j) of a (C, C, bins) result is value(i, l, j), which
// reads the sums of element (i, l) (or of its mirror (l, i)) only.
template <class Out, class Value>
void fill_matrix(Out* out, const MatrixSums& sums, Py_ssize_t bins, const Value& value)
{
    const Py_ssize_t C = sums.channels;
    for (Py_ssize_t i0 = 0; i0 < C; i0 += kTileChannels) {
        const Py_ssize_t i1 = std::min(i0 + kTileChannels, C);
        for (Py_ssize_t l0 = 0; l0 <= i0; l0 += kTileChannels) {
            const Py_ssize_t l1 = std::min(l0 + kTileChannels, C);
            for (Py_ssize_t first = 0; first < bins; first += kTileBins) {
                const Py_ssize_t last = std::min(first + kTileBins, bins);
                // The tile (a diagonal one whole), then its mirror.
                for (Py_ssize_t i = i0; i < i1; ++i)
                    for (Py_ssize_t l = l0; l < l1; ++l) {
                        Out* row = out + (i * C + l) * bins;
                        for (Py_ssize_t j = first; j < last; ++j) row[j] = value(i, l, j);
                    }
                if (l0 == i0) continue;
                for (Py_ssize_t l = l0; l < l1; ++l)
                    for (Py_ssize_t i = i0; i < i1; ++i) {
                        Out* row = out + (l * C + i) * bins;
                        for (Py_ssize_t j = first; j < last; ++j) row[j] = value(l, i, j);
                    }
            }
        }
    }
}

// A median matrix's sums in the mean's form (MatrixSums::s): the sums over
// its frames (for S and coherence()), or, per double of each product (the
// real and imaginary part of a cross product's bin apart, as SciPy takes
// them), the median over its frames divided by SciPy's bias for their count
// (of the C powers only, where `powers_only`; the rest is left 0).  Below,
// beside WelchChannels' median.
MatrixSums matrix_sums_over_frames(const MatrixSums& sums);
MatrixSums matrix_medians(const MatrixSums& sums, bool powers_only);

// A matrix estimate's sums and factors: the mean's sums over frames, or the
// median's medians (of one frame's scale each).
struct MatrixEstimate {
    MatrixSums kept;  // the medians, where they are made
    const MatrixSums* sums;
    Factors factor;
    OutBins bins;

    MatrixEstimate(const MatrixCore& c, Scaling scaling, bool powers_only)
        : sums(&c.sums), factor(factors(c.setup, c.sums.frames, scaling)), bins(c.setup, c.sums.complex)
    {
        if (!c.sums.median) return;
        factor.scale = scale_of(c.setup, scaling);
        kept = matrix_medians(c.sums, powers_only);
        sums = &kept;
    }
};

}  // namespace

Scaling parse_scaling(const ModuleState& st, PyObject* scaling)
{
    if (PyUnicode_Check(scaling)) {
        if (PyUnicode_Compare(scaling, st.names.density.get()) == 0) return Scaling::Density;
        if (PyUnicode_Compare(scaling, st.names.spectrum.get()) == 0) return Scaling::Spectrum;
        if (PyErr_Occurred()) fail();
    }
    refuse(PyExc_ValueError, "scaling must be 'density' or 'spectrum', not %R", scaling);
}

void matrix_values(const MatrixSums& kept, std::complex<double>* out)
{
    MatrixSums over_frames;
    if (kept.median) over_frames = matrix_sums_over_frames(kept);
    const MatrixSums& sums = kept.median ? over_frames : kept;
    if (sums.s.empty()) {
        // No frame yet: zeros, conjugated above the diagonal as value()
        // gives them (an imaginary part of -0 there).
        fill_matrix(out, sums, sums.bins, [](Py_ssize_t i, Py_ssize_t l, Py_ssize_t) {
            return l > i ? std::conj(std::complex<double>()) : std::complex<double>();
        });
        return;
    }
    fill_matrix(out, sums, sums.bins, [&](Py_ssize_t i, Py_ssize_t l, Py_ssize_t j) { return sums.value(i, l, j); });
}

Ref matrix_array(const ModuleState& st, const MatrixSums& sums)
{
    const Py_ssize_t shape[] = {sums.channels, sums.channels, sums.bins};
    Result r(st, shape, 3, st.complex128.get(), common::kDoubleComplex);
    matrix_values(sums, r.complex_values());
    return std::move(r.array);
}

MatrixSums matrix_of_values(Py_ssize_t C, Py_ssize_t bins, const char* data, const Py_ssize_t* strides)
{
    MatrixSums sums = MatrixSums::unset(C, bins);
    std::complex<double>* s = sums.s.data();
    // The tiles of fill_matrix, below the diagonal only.
    for (Py_ssize_t i0 = 0; i0 < C; i0 += kTileChannels) {
        const Py_ssize_t i1 = std::min(i0 + kTileChannels, C);
        for (Py_ssize_t l0 = 0; l0 <= i0; l0 += kTileChannels) {
            for (Py_ssize_t first = 0; first < bins; first += kTileBins) {
                const Py_ssize_t last = std::min(first + kTileBins, bins);
                for (Py_ssize_t i = i0; i < i1; ++i) {
                    const Py_ssize_t l1 = std::min(l0 + kTileChannels, i + 1);
                    for (Py_ssize_t l = l0; l < l1; ++l) {
                        const char* from = data + i * strides[0] + l * strides[1];
                        for (Py_ssize_t j = first; j < last; ++j) {
                            std::complex<double> v;
                            std::memcpy(&v, from + j * strides[2], sizeof v);
                            s[(j * C + i) * C + l] = l == i ? std::complex<double>(v.real(), 0.0) : v;
                        }
                    }
                }
            }
        }
    }
    return sums;
}

MatrixSums matrix_from_array(const ModuleState& st, PyObject* obj, Py_ssize_t channels, Py_ssize_t bins)
{
    Ref array = as_complex(st, obj);
    TypedView view;
    export_strided(view, array.get());
    const Py_buffer& b = view.buffer();
    if (!common::has_element(b, common::kDoubleComplex) || b.ndim != 3 || b.shape[0] != channels ||
        b.shape[1] != channels || b.shape[2] != bins)
        refuse(PyExc_ValueError, "S must be a complex array of shape (%zd, %zd, %zd)", channels, channels, bins);
    return matrix_of_values(channels, bins, view.data(), b.strides);
}

Ref csd(const ModuleState& st, const MatrixCore& c, Scaling scaling)
{
    const MatrixEstimate e(c, scaling, false);
    const MatrixSums& sums = *e.sums;
    const OutBins& bins = e.bins;
    const Py_ssize_t shape[] = {sums.channels, sums.channels, bins.count};
    Result r(st, shape, 3, st.complex128.get(), common::kDoubleComplex);
    fill_matrix(r.complex_values(), sums, bins.count, [&](Py_ssize_t i, Py_ssize_t l, Py_ssize_t j) {
        const std::complex<double> v = sums.value(i, l, bins.source(j));
        return (bins.mirrored(j) ? std::conj(v) : v) * e.factor(j);
    });
    return with_frequencies(st, c.f, r.array);
}

Ref welch(const ModuleState& st, const MatrixCore& c, Scaling scaling)
{
    const MatrixEstimate e(c, scaling, true);
    const MatrixSums& sums = *e.sums;
    const OutBins& bins = e.bins;
    const Py_ssize_t shape[] = {sums.channels, bins.count};
    Result r(st, shape, 2, st.float64.get(), common::kDouble);
    double* out = r.float_values();
    for (Py_ssize_t i = 0; i < sums.channels; ++i)
        for (Py_ssize_t j = 0; j < bins.count; ++j)
            out[i * bins.count + j] = sums.value(i, i, bins.source(j)).real() * e.factor(j);
    return with_frequencies(st, c.f, r.array);
}

Ref coherence(const ModuleState& st, const MatrixCore& c)
{
    require_frames(c.sums.frames);
    // From the means, whatever the average (as SciPy's coherence takes them).
    MatrixSums over_frames;
    if (c.sums.median) over_frames = matrix_sums_over_frames(c.sums);
    const MatrixSums& sums = c.sums.median ? over_frames : c.sums;
    const OutBins bins(c.setup, c.sums.complex);
    const Py_ssize_t shape[] = {sums.channels, sums.channels, bins.count};
    Result r(st, shape, 3, st.float64.get(), common::kDouble);
    fill_matrix(r.float_values(), sums, bins.count, [&](Py_ssize_t i, Py_ssize_t l, Py_ssize_t j) {
        const Py_ssize_t k = bins.source(j);
        return std::norm(sums.value(i, l, k)) / sums.value(i, i, k).real() / sums.value(l, l, k).real();
    });
    return with_frequencies(st, c.f, r.array);
}

// WelchChannels ----------------------------------------------------------------

namespace {

// SciPy's bias of the median of n periodograms (scipy.signal's
// _median_bias): 1 + sum over k = 1 .. (n - 1) / 2 of 1 / (2k + 1) - 1 / (2k).
double median_bias(long long n) noexcept
{
    double sum = 0.0;
    for (long long k = 1; k <= (n - 1) / 2; ++k) {
        const double even = 2.0 * static_cast<double>(k);
        sum += 1.0 / (even + 1.0) - 1.0 / even;
    }
    return 1.0 + sum;
}

// The median of the n values at `v` (reordered), as numpy.median takes it:
// the middle value, the mean of the two middle ones for an even n, NaN
// where any is NaN.
double median_of(double* v, size_t n) noexcept
{
    for (size_t i = 0; i < n; ++i)
        if (std::isnan(v[i])) return v[i];
    const size_t half = n / 2;
    std::nth_element(v, v + half, v + n);
    const double upper = v[half];
    if (n % 2 == 1) return upper;
    const double lower = *std::max_element(v, v + half);
    return (lower + upper) / 2.0;
}

// Values sampled to bracket a median, and the sample ranks either side of
// the middle one that the bracket spans: about three standard deviations
// of a sample's middle rank, so that the bracket misses rarely.
constexpr size_t kSample = 128;
constexpr size_t kReach = 17;

// Columns taken at once from the store, and the frames of a block that
// each is read in: a block's rows stay in cache while each column takes
// its part of them, a cache line or more in a row.
constexpr size_t kColumns = 64;
constexpr size_t kBlock = 16;

// The bracket [lo, hi] of the middle values (the upper one of rank `rank`)
// of the sorted sample of `count` values.
void bracket(const double* sorted, size_t count, size_t rank, double& lo, double& hi) noexcept
{
    const size_t at = rank * kSample / count;
    lo = sorted[at > kReach ? at - kReach : 0];
    hi = sorted[std::min(kSample - 1, at + kReach)];
}

// Where the values below a bracket and those in it (the ranks below + 0 ..
// below + kept - 1) hold the middle values: the upper one of rank `rank`,
// and the one below it where `even`.
bool holds(size_t below, size_t kept, size_t rank, bool even) noexcept
{
    return below + (even ? 1 : 0) <= rank && below + kept > rank;
}

// The median of the `count` values at v (reordered) whose middle values
// are those of rank `rank` (and rank - 1 where `even`), to `median`: while
// there are many, a bracket of a sorted sample keeps only the values in it
// (in place, by a pass without branches), and a selection takes the rest;
// false where a bracket misses the middle values (v then holds less).
bool select_middle(double* v, size_t count, size_t rank, bool even, double& median) noexcept
{
    while (count >= 4 * kSample) {
        double sample[kSample];
        for (size_t i = 0; i < kSample; ++i) sample[i] = v[(2 * i + 1) * count / (2 * kSample)];
        std::sort(sample, sample + kSample);
        double lo, hi;
        bracket(sample, count, rank, lo, hi);
        size_t below = 0, kept = 0;
        for (size_t i = 0; i < count; ++i) {  // kept <= i: in place
            const double x = v[i];
            below += x < lo;
            v[kept] = x;
            kept += (x >= lo) & (x <= hi);
        }
        if (!holds(below, kept, rank, even)) return false;
        const bool narrowed = kept < count / 2;  // else a selection costs less than another round
        count = kept;
        rank -= below;
        if (!narrowed) break;
    }
    std::nth_element(v, v + rank, v + count);
    const double upper = v[rank];
    median = even ? (*std::max_element(v, v + rank) + upper) / 2.0 : upper;
    return true;
}

// The columns first .. first + width - 1 of the n rows of `stride` doubles
// at `store`, to columns + q * n for column q.
void gather(const double* store, size_t stride, size_t n, size_t first, size_t width, double* columns) noexcept
{
    size_t k = 0;
    for (; k + kBlock <= n; k += kBlock) {
        const double* rows = store + k * stride + first;
        for (size_t q = 0; q < width; ++q) {
            double* out = columns + q * n + k;
            for (size_t b = 0; b < kBlock; ++b) out[b] = rows[b * stride + q];
        }
    }
    for (; k < n; ++k) {
        const double* row = store + k * stride + first;
        for (size_t q = 0; q < width; ++q) columns[q * n + k] = row[q];
    }
}

// The medians (median_of's) of the columns first .. first + width - 1
// (width <= kColumns) of the n rows of `stride` doubles at `store`, to
// out[0 .. width).  `columns`: width * n doubles to work in, `work` n.
// A selection over every value of a column costs a mispredicted branch
// for most of them: where there are many, a sorted sample of each column
// brackets its middle values, and the values in the bracket are kept as
// the rows are read, block after block, without branches; the selection
// runs over those.  The order statistics found are median_of's, so the
// medians are too.  Where a bracket misses, or a column holds a NaN,
// median_of takes the column's every value.
void column_medians(const double* store, size_t stride, size_t n, size_t first, size_t width, double* columns,
                    double* work, double* out) noexcept
{
    if (n < 4 * kSample) {
        gather(store, stride, n, first, width, columns);
        for (size_t q = 0; q < width; ++q) out[q] = median_of(columns + q * n, n);
        return;
    }
    const size_t rank = n / 2;
    const bool even = n % 2 == 0;
    double lo[kColumns], hi[kColumns];
    size_t below[kColumns], kept[kColumns];
    bool nan[kColumns];
    double* sample = columns;  // kSample values of each column, before the kept ones (n >= 4 * kSample)
    for (size_t i = 0; i < kSample; ++i) {
        const double* row = store + (2 * i + 1) * n / (2 * kSample) * stride + first;
        for (size_t q = 0; q < width; ++q) sample[q * kSample + i] = row[q];
    }
    for (size_t q = 0; q < width; ++q) {
        double* s = sample + q * kSample;
        nan[q] = false;
        for (size_t i = 0; i < kSample; ++i) nan[q] |= std::isnan(s[i]);
        lo[q] = hi[q] = 0.0;
        if (!nan[q]) {  // NaN has no place in a sort
            std::sort(s, s + kSample);
            bracket(s, n, rank, lo[q], hi[q]);
        }
        below[q] = kept[q] = 0;
    }
    for (size_t k = 0; k < n; k += kBlock) {
        const size_t rows_here = std::min(kBlock, n - k);
        const double* rows = store + k * stride + first;
        for (size_t q = 0; q < width; ++q) {
            double* o = columns + q * n;
            const double l = lo[q], h = hi[q];
            size_t under = below[q], held = kept[q];
            bool seen = nan[q];
            for (size_t b = 0; b < rows_here; ++b) {
                const double x = rows[b * stride + q];
                under += x < l;
                o[held] = x;
                held += (x >= l) & (x <= h);
                seen |= x != x;
            }
            below[q] = under;
            kept[q] = held;
            nan[q] = seen;
        }
    }
    for (size_t q = 0; q < width; ++q) {
        double median = 0.0;
        if (!nan[q] && holds(below[q], kept[q], rank, even) &&
            select_middle(columns + q * n, kept[q], rank - below[q], even, median)) {
            out[q] = median;
            continue;
        }
        for (size_t k = 0; k < n; ++k) work[k] = store[k * stride + first + q];
        out[q] = median_of(work, n);
    }
}

// Per double of the products `wanted` (the real and the imaginary part of
// a cross product's bin apart, as SciPy takes them), the median over the
// stored frames, divided by SciPy's bias for their count; the other doubles
// of the set are left 0 (an estimate reads only its own products).  Its
// memory: kColumns + 1 values of each frame, beside the store.
Buffer<double> medians(const ChannelSums& s, const Py_ssize_t* wanted, Py_ssize_t count)
{
    const ChannelLayout& l = s.layout;
    const size_t size = l.size, n = static_cast<size_t>(s.frames);
    Buffer<double> out(size);
    Buffer<double> columns = Buffer<double>::unset(std::min(kColumns, size) * n);
    Buffer<double> work = Buffer<double>::unset(n);
    const double bias = median_bias(s.frames);
    for (Py_ssize_t w = 0; w < count; ++w) {
        const Py_ssize_t p = wanted[w];
        const size_t begin = l.offsets[p];
        const size_t end = p + 1 < static_cast<Py_ssize_t>(l.offsets.size()) ? l.offsets[p + 1] : size;
        for (size_t first = begin; first < end; first += kColumns) {
            const size_t width = std::min(kColumns, end - first);
            column_medians(s.store.data(), size, n, first, width, columns.data(), work.data(), out.data() + first);
            for (size_t q = 0; q < width; ++q) out[first + q] /= bias;
        }
    }
    return out;
}

// The values of one set of a layout at the estimates' bins: bin j of
// product p, from the set's own bins, a two-sided estimate of real signals
// put together from the one-sided sums (bin nfft - k is the conjugate of
// bin k).
struct SetValues {
    const ChannelLayout& layout;
    const double* set;
    OutBins bins;

    template <class Core>  // ChannelsCore, PairCore
    SetValues(const Core& c, const double* values) noexcept
        : layout(c.sums.layout), set(values), bins(c.setup, c.sums.layout.complex)
    {
    }
    std::complex<double> operator()(Py_ssize_t p, Py_ssize_t j) const noexcept
    {
        const Py_ssize_t k = bins.source(j);
        const double* v = set + layout.offsets[p];
        if (layout.products[p].a == layout.products[p].b) return v[k];
        const std::complex<double> value(v[2 * k], v[2 * k + 1]);
        return bins.mirrored(j) ? std::conj(value) : value;
    }
};

// An estimate's set and its factors: the mean's sums over frames, or the
// median's medians (of one frame's scale each).
struct Estimate {
    Buffer<double> kept;  // the medians, where they are made
    const double* set;
    Factors factor;

    // Of the products `wanted` (the median takes only those).
    template <class Core>  // ChannelsCore, PairCore
    Estimate(const Core& c, Scaling scaling, const Py_ssize_t* wanted, Py_ssize_t count)
    {
        const ChannelSums& s = c.sums;
        require_frames(s.frames);
        factor = Factors{scale_of(c.setup, scaling), c.setup.nfft, c.setup.nout, c.setup.onesided};
        if (s.layout.median) {
            kept = medians(s, wanted, count);
            set = kept.data();
        } else {
            set = s.sums.data();
            factor.scale /= static_cast<double>(s.frames);
        }
    }
};

void require_pairs(const ChannelLayout& l, const char* method)
{
    if (!l.has_pairs)
        refuse(PyExc_ValueError, "WelchChannels.%s() needs pairs: this accumulator was made with pairs=None", method);
}

}  // namespace

Ref welch(const ModuleState& st, const ChannelsCore& c, Scaling scaling)
{
    const ChannelLayout& l = c.sums.layout;
    Buffer<Py_ssize_t> powers(static_cast<size_t>(l.channels));  // products 0 .. C - 1
    for (Py_ssize_t i = 0; i < l.channels; ++i) powers[i] = i;
    const Estimate e(c, scaling, powers.data(), l.channels);
    const SetValues value(c, e.set);
    const Py_ssize_t bins = value.bins.count;
    const Py_ssize_t shape[] = {l.channels, bins};
    Result r(st, shape, 2, st.float64.get(), common::kDouble);
    double* out = r.float_values();
    for (Py_ssize_t i = 0; i < l.channels; ++i)
        for (Py_ssize_t j = 0; j < bins; ++j) out[i * bins + j] = value(i, j).real() * e.factor(j);
    return with_frequencies(st, c.f, r.array);
}

Ref csd(const ModuleState& st, const ChannelsCore& c, Scaling scaling)
{
    const ChannelLayout& l = c.sums.layout;
    require_pairs(l, "csd");
    const Estimate e(c, scaling, l.pair_product.data(), l.pair_count());
    const SetValues value(c, e.set);
    const Py_ssize_t bins = value.bins.count, pairs = l.pair_count();
    const Py_ssize_t shape[] = {pairs, bins};
    Result r(st, shape, 2, st.complex128.get(), common::kDoubleComplex);
    std::complex<double>* out = r.complex_values();
    for (Py_ssize_t k = 0; k < pairs; ++k)
        for (Py_ssize_t j = 0; j < bins; ++j) out[k * bins + j] = value(l.pair_product[k], j) * e.factor(j);
    return with_frequencies(st, c.f, r.array);
}

Ref coherence(const ModuleState& st, const ChannelsCore& c)
{
    const ChannelSums& s = c.sums;
    const ChannelLayout& l = s.layout;
    require_pairs(l, "coherence");
    require_frames(s.frames);
    // From the means, whatever the average (as SciPy's coherence takes them).
    Buffer<double> summed;
    if (l.median) summed = s.summed();
    const SetValues value(c, l.median ? summed.data() : s.sums.data());
    const Py_ssize_t bins = value.bins.count, pairs = l.pair_count();
    const Py_ssize_t shape[] = {pairs, bins};
    Result r(st, shape, 2, st.float64.get(), common::kDouble);
    double* out = r.float_values();
    for (Py_ssize_t k = 0; k < pairs; ++k) {
        const Py_ssize_t a = l.pairs[2 * k], b = l.pairs[2 * k + 1];
        for (Py_ssize_t j = 0; j < bins; ++j)
            out[k * bins + j] = std::norm(value(l.pair_product[k], j)) / value(a, j).real() / value(b, j).real();
    }
    return with_frequencies(st, c.f, r.array);
}

// WelchMatrix's median -------------------------------------------------------

namespace {

// The mean's form of one set of a median matrix's products (MatrixSums:
// product (i, l) at offset(i, l)).
MatrixSums matrix_of_set(const MatrixSums& m, const double* set)
{
    const Py_ssize_t C = m.channels, bins = m.bins;
    MatrixSums out = MatrixSums::unset(C, bins);
    for (Py_ssize_t i = 0; i < C; ++i)
        for (Py_ssize_t l = 0; l <= i; ++l) {
            const double* v = set + m.offset(i, l);
            for (Py_ssize_t j = 0; j < bins; ++j)
                out.s[(j * C + i) * C + l] = l == i ? std::complex<double>(v[j], 0.0)
                                                    : std::complex<double>(v[2 * j], v[2 * j + 1]);
        }
    return out;
}

MatrixSums matrix_sums_over_frames(const MatrixSums& m)
{
    const size_t size = m.set_size();
    Buffer<double> set(size);
    for (long long k = 0; k < m.frames; ++k) {
        const double* row = m.store.data() + static_cast<size_t>(k) * size;
        for (size_t i = 0; i < size; ++i) set[i] += row[i];
    }
    return matrix_of_set(m, set.data());
}

MatrixSums matrix_medians(const MatrixSums& m, bool powers_only)
{
    const size_t size = m.set_size(), n = static_cast<size_t>(m.frames), bins = static_cast<size_t>(m.bins);
    Buffer<double> set(size);
    Buffer<double> columns = Buffer<double>::unset(std::min(kColumns, size) * n);
    Buffer<double> work = Buffer<double>::unset(n);
    const double bias = median_bias(m.frames);
    for (Py_ssize_t i = 0; i < m.channels; ++i)
        for (Py_ssize_t l = powers_only ? i : 0; l <= i; ++l) {
            const size_t begin = m.offset(i, l), end = begin + (l == i ? bins : 2 * bins);
            for (size_t first = begin; first < end; first += kColumns) {
                const size_t width = std::min(kColumns, end - first);
                column_medians(m.store.data(), size, n, first, width, columns.data(), work.data(), set.data() + first);
                for (size_t q = 0; q < width; ++q) set[first + q] /= bias;
            }
        }
    return matrix_of_set(m, set.data());
}

}  // namespace

// Welch ----------------------------------------------------------------------
//
// Its sums are a set of the products (0, 0), (1, 1) and (0, 1) of x and y
// (welch_object.hpp), read as WelchChannels' are.

namespace {

constexpr Py_ssize_t kXX = 0, kYY = 1, kXY = 2;  // the products of a pair's set

}  // namespace

Ref csd(const ModuleState& st, const PairCore& c, Scaling scaling)
{
    const Estimate e(c, scaling, &kXY, 1);
    const SetValues value(c, e.set);
    const Py_ssize_t bins = value.bins.count;
    Buffer<std::complex<double>> out(static_cast<size_t>(bins));
    for (Py_ssize_t j = 0; j < bins; ++j) out[j] = value(kXY, j) * e.factor(j);
    Ref pxy = complex_array(st, out.data(), bins);
    return with_frequencies(st, c.f, pxy);
}

Ref welch(const ModuleState& st, const PairCore& c, Scaling scaling)
{
    const Py_ssize_t powers[] = {kXX, kYY};
    const Estimate e(c, scaling, powers, 2);
    const SetValues value(c, e.set);
    const Py_ssize_t bins = value.bins.count;
    Buffer<double> pxx(static_cast<size_t>(bins)), pyy(static_cast<size_t>(bins));
    for (Py_ssize_t j = 0; j < bins; ++j) {
        pxx[j] = value(kXX, j).real() * e.factor(j);
        pyy[j] = value(kYY, j).real() * e.factor(j);
    }
    Ref x = float_array(st, pxx.data(), bins), y = float_array(st, pyy.data(), bins);
    return with_frequencies(st, c.f, x, y);
}

Ref coherence(const ModuleState& st, const PairCore& c)
{
    const ChannelSums& s = c.sums;
    require_frames(s.frames);
    // From the means, whatever the average (as SciPy's coherence takes them).
    Buffer<double> summed;
    if (s.layout.median) summed = s.summed();
    const SetValues value(c, s.layout.median ? summed.data() : s.sums.data());
    const Py_ssize_t bins = value.bins.count;
    Buffer<double> out(static_cast<size_t>(bins));
    for (Py_ssize_t j = 0; j < bins; ++j)
        out[j] = std::norm(value(kXY, j)) / value(kXX, j).real() / value(kYY, j).real();
    Ref cxy = float_array(st, out.data(), bins);
    return with_frequencies(st, c.f, cxy);
}

}  // namespace welch
