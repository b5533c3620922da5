// The frame loops of one vector width: gathering a group of frames (one per
// vector lane) from any real input type, detrending and windowing them, the
// transform (pocketfft's real FFT, all lanes at once) and the pair
// reduction.  CMakeLists.txt compiles this file once per width with
// ENGINE_VARIANT naming it; everything here, the transform library
// included, lives in welch::engine_<width>, so no inline or template code of
// one width is merged with another's.
//
// The library's own headers are included first, so that its header, read
// inside the namespace below, includes nothing of them again.
#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "frame_loops.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#define ENGINE_JOIN_(a, b) a##b
#define ENGINE_JOIN(a, b) ENGINE_JOIN_(a, b)
#define ENGINE_NAMESPACE ENGINE_JOIN(engine_, ENGINE_VARIANT)
#define ENGINE_STRING_(a) #a
#define ENGINE_STRING(a) ENGINE_STRING_(a)

namespace welch {
namespace ENGINE_NAMESPACE {

// The library names its errors std::runtime_error, whose constructor from a
// string is newer in the C++ runtime than the wheels may need
// (tests/test_symbol_versions.py).  Inside this namespace `std` is the C++
// library but for that one name, an error of our own that keeps the text:
// the library raises it only for a length of 0 and a misuse of its threads,
// neither of which it meets here.  Whatever the library throws, make_plan
// passes on and transform_group records (Task::transform_failed), so that
// it reaches Python as MemoryError (std::bad_alloc) or as RuntimeError with
// the library's text.
namespace std {
using namespace ::std;
struct runtime_error : ::std::exception {
    explicit runtime_error(const char* text) noexcept : text_(text) {}
    const char* what() const noexcept override { return text_; }

private:
    const char* text_;  // the library passes string literals (a std::string would not compile here)
};
}  // namespace std

#include <pocketfft_hdronly.h>

namespace {

using Plan = pocketfft::detail::pocketfft_r<double>;
#ifdef POCKETFFT_NO_VECTORS
using Lanes = double;
constexpr int kLanes = 1;
#else
using Lanes = pocketfft::detail::vtype_t<double>;
constexpr int kLanes = static_cast<int>(pocketfft::detail::VLEN<double>::val);
#endif

// The value of one stored element, byte order mended.
template <class T, bool Swap>
inline double load(const char* p) noexcept
{
    using Bits = typename std::conditional<
        sizeof(T) == 1, std::uint8_t,
        typename std::conditional<
            sizeof(T) == 2, std::uint16_t,
            typename std::conditional<sizeof(T) == 4, std::uint32_t, std::uint64_t>::type>::type>::type;
    Bits bits;
    std::memcpy(&bits, p, sizeof bits);
    if (Swap) {
        if (sizeof(T) == 2) bits = static_cast<Bits>(__builtin_bswap16(static_cast<std::uint16_t>(bits)));
        if (sizeof(T) == 4) bits = static_cast<Bits>(__builtin_bswap32(static_cast<std::uint32_t>(bits)));
        if (sizeof(T) == 8) bits = static_cast<Bits>(__builtin_bswap64(static_cast<std::uint64_t>(bits)));
    }
    T value;
    std::memcpy(&value, &bits, sizeof value);
    return static_cast<double>(value);
}

// float16 and the machine's long double, which no integer of their size
// carries through load().
struct Half {};

template <>
inline double load<Half, false>(const char* p) noexcept
{
    std::uint16_t bits;
    std::memcpy(&bits, p, sizeof bits);
    return half_value(bits);
}

template <>
inline double load<Half, true>(const char* p) noexcept
{
    std::uint16_t bits;
    std::memcpy(&bits, p, sizeof bits);
    return half_value(__builtin_bswap16(bits));
}

template <>
inline double load<long double, false>(const char* p) noexcept
{
    long double value;
    std::memcpy(&value, p, sizeof value);
    return static_cast<double>(value);
}

template <>
inline double load<long double, true>(const char* p) noexcept
{
    char bytes[sizeof(long double)];
    for (size_t b = 0; b < sizeof bytes; ++b) bytes[b] = p[sizeof bytes - 1 - b];
    return load<long double, false>(bytes);
}

template <class T, bool Swap>
void convert(const char* p, Py_ssize_t stride, Py_ssize_t n, double* out) noexcept
{
    for (Py_ssize_t i = 0; i < n; ++i, p += stride) out[i * kLanes] = load<T, Swap>(p);
}

template <class T>
void convert_either(const Source& s, const char* p, Py_ssize_t n, double* out) noexcept
{
    if (s.swapped)
        convert<T, true>(p, s.stride, n, out);
    else
        convert<T, false>(p, s.stride, n, out);
}

// n samples of the source from index `at` on, to out[0], out[kLanes], ...
void read_source(const Source& s, Py_ssize_t at, Py_ssize_t n, double* out) noexcept
{
    const char* p = s.data + at * s.stride;
    switch (s.element) {
    case Element::Bool:
        for (Py_ssize_t i = 0; i < n; ++i, p += s.stride) out[i * kLanes] = *p != 0 ? 1.0 : 0.0;
        return;
    case Element::Int8: return convert_either<std::int8_t>(s, p, n, out);
    case Element::Int16: return convert_either<std::int16_t>(s, p, n, out);
    case Element::Int32: return convert_either<std::int32_t>(s, p, n, out);
    case Element::Int64: return convert_either<std::int64_t>(s, p, n, out);
    case Element::UInt8: return convert_either<std::uint8_t>(s, p, n, out);
    case Element::UInt16: return convert_either<std::uint16_t>(s, p, n, out);
    case Element::UInt32: return convert_either<std::uint32_t>(s, p, n, out);
    case Element::UInt64: return convert_either<std::uint64_t>(s, p, n, out);
    case Element::Float16: return convert_either<Half>(s, p, n, out);
    case Element::Float32: return convert_either<float>(s, p, n, out);
    case Element::Float64: return convert_either<double>(s, p, n, out);
    case Element::LongDouble: return convert_either<long double>(s, p, n, out);
    }
}

// The frame of `channel` from stream index `start` into lane `lane`.
void gather(const Channel& channel, Py_ssize_t start, Py_ssize_t nft, double* lanes) noexcept
{
    Py_ssize_t i = 0;
    for (; i < nft && start + i < channel.pending_length; ++i) lanes[i * kLanes] = channel.pending[start + i];
    if (i < nft) read_source(channel.source, start + i - channel.pending_length, nft - i, lanes + i * kLanes);
}

// Whether every lane of v is finite.
inline bool finite(const Lanes& v) noexcept
{
    const Lanes zero = v - v;  // NaN in a lane that is infinite or NaN
#ifdef POCKETFFT_NO_VECTORS
    return zero == zero;
#else
    for (int l = 0; l < kLanes; ++l)
        if (zero[l] != zero[l]) return false;
    return true;
#endif
}

// Detrends and windows every lane of x (n vectors); false where the linear
// detrend's sums of a lane are not finite (engine.hpp: such a frame fails
// the run), which costs one test a group of frames.
bool shape(Lanes* __restrict x, Py_ssize_t n, const double* __restrict window, Detrend detrend) noexcept
{
    if (detrend == Detrend::None) {
        for (Py_ssize_t i = 0; i < n; ++i) x[i] = x[i] * window[i];
        return true;
    }
    // Four running sums: one alone waits on each addition in turn.
    Lanes s0{}, s1{}, s2{}, s3{};
    Py_ssize_t i = 0;
    for (; i + 4 <= n; i += 4) {
        s0 += x[i];
        s1 += x[i + 1];
        s2 += x[i + 2];
        s3 += x[i + 3];
    }
    for (; i < n; ++i) s0 += x[i];
    const double dn = static_cast<double>(n);
    const Lanes mean = ((s0 + s1) + (s2 + s3)) / dn;
    if (detrend == Detrend::Constant) {
        for (Py_ssize_t j = 0; j < n; ++j) x[j] = (x[j] - mean) * window[j];
        return true;
    }
    // Least squares line over t = i - (n - 1) / 2, whose values sum to 0:
    // intercept = mean, slope = sum(t x) / sum(t^2).
    const double centre = 0.5 * (dn - 1.0);
    const double spread = dn * (dn * dn - 1.0) / 12.0;
    Lanes m0{}, m1{};
    Py_ssize_t j = 0;
    for (; j + 2 <= n; j += 2) {
        m0 += (static_cast<double>(j) - centre) * x[j];
        m1 += (static_cast<double>(j + 1) - centre) * x[j + 1];
    }
    for (; j < n; ++j) m0 += (static_cast<double>(j) - centre) * x[j];
    const Lanes slope = spread > 0.0 ? (m0 + m1) / spread : Lanes{};
    for (Py_ssize_t k = 0; k < n; ++k) x[k] = (x[k] - mean - slope * (static_cast<double>(k) - centre)) * window[k];
    return finite(mean + slope);
}

// Lanes [0, count) of the transformed vectors (FFTPACK's order: r0, r1, i1,
// r2, i2, ...) as `bins` complex values each, or as their conjugates: bin j
// of lane l to out + 2 * (j * bin_step + l * lane_step).
void unpack(const double* lanes, int count, Py_ssize_t nft, Py_ssize_t bins, bool conjugate, Py_ssize_t bin_step,
            Py_ssize_t lane_step, double* out) noexcept
{
    const double sign = conjugate ? -1.0 : 1.0;
    for (Py_ssize_t j = 0; j < bins; ++j) {
        const double* re = j == 0 ? lanes : lanes + (2 * j - 1) * kLanes;
        const double* im = j > 0 && 2 * j < nft ? re + kLanes : nullptr;  // DC and Nyquist are real
        double* to = out + 2 * j * bin_step;
        for (int l = 0; l < count; ++l) {
            to[2 * l * lane_step] = re[l];
            to[2 * l * lane_step + 1] = im ? sign * im[l] : 0.0;
        }
    }
}

const void* make_plan(Py_ssize_t nft)
{
    void* memory = PyMem_RawMalloc(sizeof(Plan));
    if (!memory) throw std::bad_alloc();
    try {
        return new (memory) Plan(static_cast<size_t>(nft));
    } catch (...) {  // no Python code runs here, so no forced unwind either
        PyMem_RawFree(memory);
        throw;
    }
}

void free_plan(const void* plan) noexcept
{
    if (!plan) return;
    Plan* p = const_cast<Plan*>(static_cast<const Plan*>(plan));
    p->~Plan();
    PyMem_RawFree(p);
}

size_t scratch(const Task& task) noexcept
{
    const size_t frame = static_cast<size_t>(task.frames_run.points()) * kLanes;
    if (task.products)
        return frame + static_cast<size_t>(2 * task.bins * kLanes * task.most_slots) +
               static_cast<size_t>(task.row_span * task.channel_count) + kAlign / sizeof(double);
    if (task.pair) return 2 * frame + static_cast<size_t>(4 * task.bins) * kLanes + kAlign / sizeof(double);
    const size_t spectra = static_cast<size_t>(task.reduction.batch * task.channel_count * task.bins) * 2;
    return frame + spectra + kAlign / sizeof(double);
}

#if !defined(POCKETFFT_NO_VECTORS) && (defined(__AVX512F__) || defined(__AVX__) || defined(__SSE2__))
#define ENGINE_TRANSPOSE 1
#if defined(__AVX512F__) && defined(__GNUC__) && !defined(__clang__)
// GCC 12's AVX-512 header starts these shuffles from a self-initialised
// "undefined" vector, which -Wuninitialized reports once they are inlined:
// a false report, nothing here reads an unset value.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#define ENGINE_QUIET_UNDEFINED 1
#endif
// kLanes samples of each lane's frame, from x + l * step on, into kLanes
// vectors at `out`: vector m holds sample m of every lane.
inline void transpose_block(const double* x, Py_ssize_t step, double* out) noexcept
{
#if defined(__AVX512F__)
    static_assert(kLanes == 8, "eight lanes");
    __m512d t[8], u[8];
    for (int l = 0; l < 8; l += 2) {
        const __m512d a = _mm512_loadu_pd(x + l * step), b = _mm512_loadu_pd(x + (l + 1) * step);
        t[l] = _mm512_unpacklo_pd(a, b);      // (a b) of samples 0, 2, 4, 6
        t[l + 1] = _mm512_unpackhi_pd(a, b);  // of samples 1, 3, 5, 7
    }
    for (int h = 0; h < 8; h += 4)
        for (int k = 0; k < 2; ++k) {
            u[h + 2 * k] = _mm512_shuffle_f64x2(t[h + k], t[h + k + 2], 0x88);      // samples k, k + 4
            u[h + 2 * k + 1] = _mm512_shuffle_f64x2(t[h + k], t[h + k + 2], 0xdd);  // k + 2, k + 6
        }
    // u[2k] holds samples k and k + 4, u[2k + 1] samples k + 2 and k + 6,
    // of lanes 0-3 (u[0..3]) and 4-7 (u[4..7]).
    const int sample[4] = {0, 2, 1, 3};
    for (int q = 0; q < 4; ++q) {
        const int m = sample[q];
        _mm512_store_pd(out + 8 * m, _mm512_shuffle_f64x2(u[q], u[q + 4], 0x88));
        _mm512_store_pd(out + 8 * (m + 4), _mm512_shuffle_f64x2(u[q], u[q + 4], 0xdd));
    }
#elif defined(__AVX__)
    static_assert(kLanes == 4, "four lanes");
    const __m256d r0 = _mm256_loadu_pd(x), r1 = _mm256_loadu_pd(x + step);
    const __m256d r2 = _mm256_loadu_pd(x + 2 * step), r3 = _mm256_loadu_pd(x + 3 * step);
    const __m256d t0 = _mm256_unpacklo_pd(r0, r1), t1 = _mm256_unpackhi_pd(r0, r1);
    const __m256d t2 = _mm256_unpacklo_pd(r2, r3), t3 = _mm256_unpackhi_pd(r2, r3);
    _mm256_store_pd(out, _mm256_permute2f128_pd(t0, t2, 0x20));
    _mm256_store_pd(out + 4, _mm256_permute2f128_pd(t1, t3, 0x20));
    _mm256_store_pd(out + 8, _mm256_permute2f128_pd(t0, t2, 0x31));
    _mm256_store_pd(out + 12, _mm256_permute2f128_pd(t1, t3, 0x31));
#else
    static_assert(kLanes == 2, "two lanes");
    const __m128d r0 = _mm_loadu_pd(x), r1 = _mm_loadu_pd(x + step);
    _mm_store_pd(out, _mm_unpacklo_pd(r0, r1));
    _mm_store_pd(out + 2, _mm_unpackhi_pd(r0, r1));
#endif
}
#ifdef ENGINE_QUIET_UNDEFINED
#pragma GCC diagnostic pop
#endif

// The frames of a full group from one channel's contiguous float64 samples,
// lane l's from x + l * step on, a block of kLanes samples of every lane at
// a time.  Lane by lane, as gather() does, costs a scalar store a sample,
// more than the transform itself at NFT 256 (scripts/bench.sh --welch measures both paths'
// callers).
void gather_contiguous(const double* x, Py_ssize_t step, Py_ssize_t nft, double* frame) noexcept
{
    Py_ssize_t i = 0;
    for (; i + kLanes <= nft; i += kLanes) transpose_block(x + i, step, frame + i * kLanes);
    for (; i < nft; ++i)
        for (int l = 0; l < kLanes; ++l) frame[i * kLanes + l] = x[l * step + i];
}
#endif

// Whether channel c's samples of a full group starting at stream index
// `start` are float64 that a plain load reads.
inline bool plain_doubles(const Channel& channel, Py_ssize_t start) noexcept
{
    const Source& s = channel.source;
    return start >= channel.pending_length && s.element == Element::Float64 && !s.swapped &&
           s.stride % static_cast<Py_ssize_t>(sizeof(double)) == 0 &&
           reinterpret_cast<std::uintptr_t>(s.data) % alignof(double) == 0;
}

// The group's frames of channel c, lane after lane, zeros past `count` and
// past the frame's length.  `row`, where set, holds the channel's samples of
// the whole group, contiguous (run_products_chunk).
void gather_group(const Task& task, Py_ssize_t c, Py_ssize_t g, int count, double* frame,
                  const double* row = nullptr) noexcept
{
    const FrameRun& f = task.frames_run;
    const Channel& channel = task.channels[c];
    const Py_ssize_t start = f.first + g * f.nstep;
#ifdef ENGINE_TRANSPOSE
    const Source& s = channel.source;
    if (row) {
        gather_contiguous(row, f.nstep, f.nft, frame);
    } else if (count == kLanes && plain_doubles(channel, start) &&
               s.stride == static_cast<Py_ssize_t>(sizeof(double))) {
        const double* x = reinterpret_cast<const double*>(s.data) + (start - channel.pending_length);
        gather_contiguous(x, f.nstep, f.nft, frame);
    } else
#else
    (void)row;
#endif
    {
        for (int l = 0; l < count; ++l) gather(channel, start + l * f.nstep, f.nft, frame + l);
        for (int l = count; l < kLanes; ++l)
            for (Py_ssize_t i = 0; i < f.nft; ++i) frame[i * kLanes + l] = 0.0;
    }
    // Zero padding to the transform's length (nfft > nperseg).
    std::memset(frame + f.nft * kLanes, 0, static_cast<size_t>((f.points() - f.nft) * kLanes) * sizeof(double));
}

// Gathers, shapes and transforms channel c of the frames [g, g + count)
// into the lanes of `frame`; false where the transform threw.
bool transform_group(Task& task, const Plan& plan, Py_ssize_t c, Py_ssize_t g, int count, double* frame,
                     const double* row = nullptr) noexcept
{
    const FrameRun& f = task.frames_run;
    const Py_ssize_t nft = f.nft;
    gather_group(task, c, g, count, frame, row);
    Lanes* lanes = reinterpret_cast<Lanes*>(frame);
    if (!shape(lanes, nft, f.window, f.detrend)) task.unfit.store(true, std::memory_order_relaxed);
    try {
        plan.exec(lanes, 1.0, true);
    } catch (const std::bad_alloc&) {  // the library's scratch memory
        task.transform_failed(nullptr);
        return false;
    } catch (const std::exception& error) {
        task.transform_failed(error.what());
        return false;
    } catch (...) {  // a pool thread, or the calling thread with the lock released: no forced unwind
        task.transform_failed("the transform failed");
        return false;
    }
    return true;
}

// The pair reduction fused with the transform: |X|^2, |Y|^2 and conj(X) Y
// are summed lane by lane straight from the transformed vectors (a lane
// of zeros, past the chunk's last frame, adds nothing), and the lanes are
// added in order at the end of the chunk.  This saves unpacking every
// spectrum and reading it back; TARVEX_WELCH_UNFUSED=1 runs the unfused
// path instead, for scripts/bench.sh --welch to compare.
bool run_pair_chunk(Task& task, Py_ssize_t chunk, double* memory, const Poll* poll)
{
    const Py_ssize_t nft = task.frames_run.points(), bins = task.bins;  // nft: the transform's length here
    const Py_ssize_t begin = task.bound(chunk), end = task.bound(chunk + 1);
    double* frame_x = aligned(memory);
    double* frame_y = frame_x + nft * kLanes;
    Lanes* X = reinterpret_cast<Lanes*>(frame_x);
    Lanes* Y = reinterpret_cast<Lanes*>(frame_y);
    Lanes* acc = reinterpret_cast<Lanes*>(frame_y + nft * kLanes);  // xx, yy, re xy, im xy: bins each
    const Lanes zero{};
    for (Py_ssize_t j = 0; j < 4 * bins; ++j) acc[j] = zero;
    const Plan& plan = *static_cast<const Plan*>(task.plan);
    for (Py_ssize_t g = begin; g < end; g += kLanes) {
        if (!task.going_on(poll)) return false;
        const int count = static_cast<int>(std::min<Py_ssize_t>(kLanes, end - g));
        if (!transform_group(task, plan, 0, g, count, frame_x)) return false;
        if (!transform_group(task, plan, 1, g, count, frame_y)) return false;
        Lanes* __restrict xx = acc;
        Lanes* __restrict yy = acc + bins;
        Lanes* __restrict re = acc + 2 * bins;
        Lanes* __restrict im = acc + 3 * bins;
        xx[0] += X[0] * X[0];
        yy[0] += Y[0] * Y[0];
        re[0] += X[0] * Y[0];
        const Py_ssize_t full = (nft - 1) / 2;  // bins with both parts
        for (Py_ssize_t j = 1; j <= full; ++j) {
            const Lanes xr = X[2 * j - 1], xi = X[2 * j], yr = Y[2 * j - 1], yi = Y[2 * j];
            xx[j] += xr * xr + xi * xi;
            yy[j] += yr * yr + yi * yi;
            re[j] += xr * yr + xi * yi;
            im[j] += xr * yi - xi * yr;
        }
        if (nft % 2 == 0) {  // the last bin, real
            const Py_ssize_t j = nft / 2;
            xx[j] += X[nft - 1] * X[nft - 1];
            yy[j] += Y[nft - 1] * Y[nft - 1];
            re[j] += X[nft - 1] * Y[nft - 1];
        }
    }
    double* partial = task.partials + static_cast<size_t>(chunk) * task.reduction.size;
    const double* sums = reinterpret_cast<const double*>(acc);
    for (Py_ssize_t j = 0; j < bins; ++j) {
        double v[4] = {0.0, 0.0, 0.0, 0.0};
        for (int q = 0; q < 4; ++q)
            for (int l = 0; l < kLanes; ++l) v[q] += sums[(q * bins + j) * kLanes + l];
        partial[j] = v[0];
        partial[bins + j] = v[1];
        partial[2 * bins + 2 * j] = v[2];
        partial[2 * bins + 2 * j + 1] = v[3];
    }
    return true;
}

// The two-sided products of one frame for a transform of nfft points, from
// one-sided spectra (bins complex values each, re and im interleaved) of the
// real and imaginary parts of each signal: A and B of the first, C and D of
// the second (B and D absent where HasB, HasD are false: real signals).  A
// real transform gives bins 0 to nfft / 2, and bin nfft - m of a real
// signal is the conjugate of bin m: so bin k of A + iB is A[k] + i B[k],
// and bin nfft - m is conj(A[m]) + i conj(B[m]).  Adds to o (sets it where
// Set), |X|^2 for a Power, else conj(X) Y as re, im.
template <bool HasB, bool HasD, bool Power, bool Set>
void two_sided(const double* __restrict A, const double* __restrict B, const double* __restrict C,
               const double* __restrict D, Py_ssize_t nfft, Py_ssize_t bins, double* __restrict o) noexcept
{
    auto put = [o](Py_ssize_t k, double xr, double xi, double yr, double yi) {
        if (Power) {
            const double v = xr * xr + xi * xi;
            o[k] = Set ? v : o[k] + v;
        } else {
            const double re = xr * yr + xi * yi, im = xr * yi - xi * yr;
            o[2 * k] = Set ? re : o[2 * k] + re;
            o[2 * k + 1] = Set ? im : o[2 * k + 1] + im;
        }
    };
    for (Py_ssize_t j = 0; j < bins; ++j) {  // bins 0 to nfft / 2
        const double br = HasB ? B[2 * j] : 0.0, bi = HasB ? B[2 * j + 1] : 0.0;
        const double xr = A[2 * j] - bi, xi = A[2 * j + 1] + br;
        double yr = 0.0, yi = 0.0;
        if (!Power) {
            const double dr = HasD ? D[2 * j] : 0.0, di = HasD ? D[2 * j + 1] : 0.0;
            yr = C[2 * j] - di;
            yi = C[2 * j + 1] + dr;
        }
        put(j, xr, xi, yr, yi);
    }
    for (Py_ssize_t m = 1; m <= nfft - bins; ++m) {  // bins nfft - m above nfft / 2
        const double br = HasB ? B[2 * m] : 0.0, bi = HasB ? B[2 * m + 1] : 0.0;
        const double xr = A[2 * m] + bi, xi = br - A[2 * m + 1];
        double yr = 0.0, yi = 0.0;
        if (!Power) {
            const double dr = HasD ? D[2 * m] : 0.0, di = HasD ? D[2 * m + 1] : 0.0;
            yr = C[2 * m] + di;
            yi = dr - C[2 * m + 1];
        }
        put(nfft - m, xr, xi, yr, yi);
    }
}

template <bool Power, bool Set>
void two_sided_of(const double* A, const double* B, const double* C, const double* D, Py_ssize_t nfft, Py_ssize_t bins,
                  double* o) noexcept
{
    if (B && (Power || D))
        two_sided<true, true, Power, Set>(A, B, C, D, nfft, bins, o);
    else if (B)
        two_sided<true, false, Power, Set>(A, B, C, D, nfft, bins, o);
    else if (!Power && D)
        two_sided<false, true, Power, Set>(A, B, C, D, nfft, bins, o);
    else
        two_sided<false, false, Power, Set>(A, B, C, D, nfft, bins, o);
}

// The products of one frame's spectra (engine.hpp: Products), added to
// `out` (set, where `set`: the frame's own place in a store).  spectra(s)
// is the one-sided spectrum of slot s (bins complex values), or null.
template <class Spectrum>
void frame_products(const Task& task, Py_ssize_t first, Py_ssize_t last, const Spectrum& spectrum, bool set,
                    double* out) noexcept
{
    const Products& pr = *task.products;
    const Py_ssize_t nfft = task.frames_run.points(), bins = task.bins;
    for (Py_ssize_t i = first; i < last; ++i) {
        const Py_ssize_t p = task.product_order[i];
        const Py_ssize_t* slot = task.product_slots + 4 * p;
        const double *A = spectrum(slot[0]), *B = spectrum(slot[1]), *C = spectrum(slot[2]), *D = spectrum(slot[3]);
        double* __restrict o = out + task.offsets[p];
        const bool power = pr.products[p].a == pr.products[p].b;
        if (!pr.two_sided) {  // every signal real: bins 0 to nfft / 2 of A and C
            for (Py_ssize_t j = 0; j < bins; ++j) {
                const double ar = A[2 * j], ai = A[2 * j + 1];
                if (power) {
                    const double v = ar * ar + ai * ai;
                    o[j] = set ? v : o[j] + v;
                    continue;
                }
                const double cr = C[2 * j], ci = C[2 * j + 1];
                const double re = ar * cr + ai * ci, im = ar * ci - ai * cr;
                o[2 * j] = set ? re : o[2 * j] + re;
                o[2 * j + 1] = set ? im : o[2 * j + 1] + im;
            }
            continue;
        }
        if (power)
            set ? two_sided_of<true, true>(A, B, A, B, nfft, bins, o)
                : two_sided_of<true, false>(A, B, A, B, nfft, bins, o);
        else
            set ? two_sided_of<false, true>(A, B, C, D, nfft, bins, o)
                : two_sided_of<false, false>(A, B, C, D, nfft, bins, o);
    }
}

// Every channel's samples of the group from stream index `start` on (all
// in this call's sources, plain float64: row_span), row_span of them each,
// to rows + c * row_span: a tile of channels at a time, sample after sample
// across the tile, so that the reads go along each row of the recording.
void copy_rows(const Task& task, Py_ssize_t start, double* rows) noexcept
{
    constexpr Py_ssize_t kTile = 16;
    const Py_ssize_t span = task.row_span;
    for (Py_ssize_t first = 0; first < task.channel_count; first += kTile) {
        const Py_ssize_t n = std::min(kTile, task.channel_count - first);
        const char* from[kTile];
        Py_ssize_t step[kTile];
        double* to[kTile];
        for (Py_ssize_t t = 0; t < n; ++t) {
            const Channel& ch = task.channels[first + t];
            step[t] = ch.source.stride;
            from[t] = ch.source.data + (start - ch.pending_length) * step[t];
            to[t] = rows + (first + t) * span;
        }
        for (Py_ssize_t i = 0; i < span; ++i)
            for (Py_ssize_t t = 0; t < n; ++t) {
                std::memcpy(to[t] + i, from[t], sizeof(double));
                from[t] += step[t];
            }
    }
}

// The products reduction: each group of frames is transformed block after
// block (every channel of a block into a slot of its own, unpacked), and
// the block's products are added frame after frame to the chunk's partial
// sums, or written to each frame's place in the store.
bool run_products_chunk(Task& task, Py_ssize_t chunk, double* memory, const Poll* poll)
{
    const Products& pr = *task.products;
    const Py_ssize_t nfft = task.frames_run.points(), bins = task.bins;
    const Py_ssize_t begin = task.bound(chunk), end = task.bound(chunk + 1);
    double* partial = nullptr;
    if (!pr.store) {
        partial = task.partials + static_cast<size_t>(chunk) * task.reduction.size;
        std::memset(partial, 0, task.reduction.size * sizeof(double));
    }
    double* frame = aligned(memory);
    double* spectra = frame + nfft * kLanes;  // slot s, lane l: bins complex values from 2 * bins * (s * kLanes + l)
    double* rows = spectra + 2 * bins * kLanes * task.most_slots;  // channel c's samples of a group: row_span from c
    const FrameRun& f = task.frames_run;
    const Plan& plan = *static_cast<const Plan*>(task.plan);
    for (Py_ssize_t g = begin; g < end; g += kLanes) {
        if (!task.going_on(poll)) return false;
        const int count = static_cast<int>(std::min<Py_ssize_t>(kLanes, end - g));
        // The columns of a C-ordered (n, C) recording (axis 0): each
        // channel's samples of the group copied out first, row after row, so
        // that memory is read in order, a line for several channels at once.
        // Channel by channel, every sample would be a load of a line of its
        // own, and the line read again for each channel on it.
        const Py_ssize_t start = f.first + g * f.nstep;
        const bool by_rows = task.row_span > 0 && count == kLanes && start >= task.channels[0].pending_length;
        if (by_rows) copy_rows(task, start, rows);
        for (Py_ssize_t b = 0; b < task.blocks; ++b) {
            const Py_ssize_t slots = task.block_slots[b + 1] - task.block_slots[b];
            for (Py_ssize_t s = 0; s < slots; ++s) {
                const Py_ssize_t c = task.slot_channel[task.block_slots[b] + s];
                const double* row = by_rows ? rows + c * task.row_span : nullptr;
                if (!transform_group(task, plan, c, g, count, frame, row)) return false;
                unpack(frame, count, nfft, bins, false, 1, bins, spectra + 2 * bins * kLanes * s);
            }
            for (int l = 0; l < count; ++l) {
                auto spectrum = [&](Py_ssize_t s) -> const double* {
                    return s < 0 ? nullptr : spectra + 2 * bins * (s * kLanes + l);
                };
                double* out = pr.store ? pr.store + static_cast<size_t>(g + l) * task.reduction.size : partial;
                frame_products(task, task.block_products[b], task.block_products[b + 1], spectrum, pr.store != nullptr,
                               out);
            }
        }
    }
    return true;
}

bool run_chunk(Task& task, Py_ssize_t chunk, double* memory, const Poll* poll)
{
    if (task.pair) return run_pair_chunk(task, chunk, memory, poll);
    if (task.products) return run_products_chunk(task, chunk, memory, poll);
    const Py_ssize_t nft = task.frames_run.points(), bins = task.bins, channels = task.channel_count;
    const Py_ssize_t begin = task.bound(chunk), end = task.bound(chunk + 1);
    double* partial = task.partials + static_cast<size_t>(chunk) * task.reduction.size;
    std::memset(partial, 0, task.reduction.size * sizeof(double));
    double* frame = aligned(memory);
    double* spectra = frame + nft * kLanes;
    const Plan& plan = *static_cast<const Plan*>(task.plan);
    Py_ssize_t held = 0;  // frames in spectra
    for (Py_ssize_t g = begin; g < end; g += kLanes) {
        if (!task.going_on(poll)) return false;
        const int count = static_cast<int>(std::min<Py_ssize_t>(kLanes, end - g));
        for (Py_ssize_t c = 0; c < channels; ++c) {
            if (!transform_group(task, plan, c, g, count, frame)) return false;
            unpack(frame, count, nft, bins, false, 1, bins * channels, spectra + 2 * bins * (held * channels + c));
        }
        held += count;
        if (held + kLanes > task.reduction.batch || g + kLanes >= end) {
            task.reduction.add(task.reduction.context, spectra, held, channels, bins, partial);
            held = 0;
        }
    }
    return true;
}

bool transform_conjugate(Task& task, Py_ssize_t c, Py_ssize_t g, int count, double* frame, double* out,
                         Py_ssize_t bin_stride) noexcept
{
    if (!transform_group(task, *static_cast<const Plan*>(task.plan), c, g, count, frame)) return false;
    unpack(frame, count, task.frames_run.points(), task.bins, true, bin_stride, 1, out);
    return true;
}

// |X|^2, |Y|^2 and conj(X) Y of channels 0 and 1 of each frame.
void pair_add(const void*, const double* spectra, Py_ssize_t frames, Py_ssize_t channels, Py_ssize_t bins,
              double* partial) noexcept
{
    double* __restrict xx = partial;
    double* __restrict yy = partial + bins;
    double* __restrict xy = partial + 2 * bins;
    for (Py_ssize_t k = 0; k < frames; ++k) {
        const double* __restrict X = spectra + 2 * bins * (k * channels);
        const double* __restrict Y = X + 2 * bins;
        for (Py_ssize_t j = 0; j < bins; ++j) {
            const double xr = X[2 * j], xi = X[2 * j + 1];
            const double yr = Y[2 * j], yi = Y[2 * j + 1];
            xx[j] += xr * xr + xi * xi;
            yy[j] += yr * yr + yi * yi;
            xy[2 * j] += xr * yr + xi * yi;
            xy[2 * j + 1] += xr * yi - xi * yr;
        }
    }
}

}  // namespace

extern const Variant variant = {
    ENGINE_STRING(ENGINE_VARIANT), kLanes, make_plan, free_plan, scratch, run_chunk, pair_add, transform_conjugate};

}  // namespace ENGINE_NAMESPACE
}  // namespace welch
