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

#include "engine_variant.hpp"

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
// library but for that one name, an error of our own: the library raises it
// only for a length of 0 and a misuse of its threads, neither of which it
// meets here, and run_chunk catches every exception anyway.
namespace std {
using namespace ::std;
struct runtime_error : ::std::exception {
    explicit runtime_error(const char*) noexcept {}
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

// Scratch memory is aligned to this many bytes for the vector type.
constexpr size_t kAlign = 64;

// The value of one stored element, byte order mended.
template <class T, bool Swap>
inline double load(const char* p) noexcept
{
    using Bits = typename std::conditional<sizeof(T) == 1, std::uint8_t,
                 typename std::conditional<sizeof(T) == 2, std::uint16_t,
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
    case Element::Float32: return convert_either<float>(s, p, n, out);
    case Element::Float64: return convert_either<double>(s, p, n, out);
    }
}

// The frame of `channel` from stream index `start` into lane `lane`.
void gather(const Channel& channel, Py_ssize_t start, Py_ssize_t nft, double* lanes) noexcept
{
    Py_ssize_t i = 0;
    for (; i < nft && start + i < channel.pending_length; ++i) lanes[i * kLanes] = channel.pending[start + i];
    if (i < nft) read_source(channel.source, start + i - channel.pending_length, nft - i, lanes + i * kLanes);
}

// Detrends and windows every lane of x (n vectors).
void shape(Lanes* __restrict x, Py_ssize_t n, const double* __restrict window, Detrend detrend) noexcept
{
    if (detrend == Detrend::None) {
        for (Py_ssize_t i = 0; i < n; ++i) x[i] = x[i] * window[i];
        return;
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
        return;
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
    for (Py_ssize_t k = 0; k < n; ++k)
        x[k] = (x[k] - mean - slope * (static_cast<double>(k) - centre)) * window[k];
}

// Lane `lane` of the transformed vectors (FFTPACK's order: r0, r1, i1, r2,
// i2, ...) as `bins` complex values.
void unpack(const double* lanes, int lane, Py_ssize_t nft, Py_ssize_t bins, double* out) noexcept
{
    out[0] = lanes[lane];
    out[1] = 0.0;
    for (Py_ssize_t j = 1; j < bins; ++j) {
        out[2 * j] = lanes[(2 * j - 1) * kLanes + lane];
        out[2 * j + 1] = 2 * j < nft ? lanes[2 * j * kLanes + lane] : 0.0;
    }
}

const void* make_plan(Py_ssize_t nft) noexcept
{
    void* memory = PyMem_RawMalloc(sizeof(Plan));
    if (!memory) return nullptr;
    try {
        return new (memory) Plan(static_cast<size_t>(nft));
    } catch (...) {
        PyMem_RawFree(memory);
        return nullptr;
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
    const size_t frame = static_cast<size_t>(task.framing.nft) * kLanes;
    if (task.pair) return 2 * frame + static_cast<size_t>(4 * task.bins) * kLanes + kAlign / sizeof(double);
    const size_t spectra = static_cast<size_t>(task.reduction.batch * task.channel_count * task.bins) * 2;
    return frame + spectra + kAlign / sizeof(double);
}

double* aligned(double* memory) noexcept
{
    const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(memory);
    return reinterpret_cast<double*>((address + kAlign - 1) & ~std::uintptr_t(kAlign - 1));
}

// Gathers, shapes and transforms channel c of the frames [g, g + count)
// into the lanes of `frame`; false where the library ran out of memory.
bool transform_group(Task& task, const Plan& plan, Py_ssize_t c, Py_ssize_t g, int count, double* frame) noexcept
{
    const Framing& f = task.framing;
    const Py_ssize_t nft = f.nft;
    for (int l = 0; l < count; ++l) gather(task.channels[c], f.first + (g + l) * f.nstep, nft, frame + l);
    for (int l = count; l < kLanes; ++l)
        for (Py_ssize_t i = 0; i < nft; ++i) frame[i * kLanes + l] = 0.0;
    Lanes* lanes = reinterpret_cast<Lanes*>(frame);
    shape(lanes, nft, f.window, f.detrend);
    try {
        plan.exec(lanes, 1.0, true);
    } catch (...) {  // std::bad_alloc: the library's scratch memory
        task.failed.store(true);
        task.stop.store(true);
        return false;
    }
    return true;
}

// The pair reduction fused with the transform: |X|^2, |Y|^2 and conj(X) Y
// are summed lane by lane straight from the transformed vectors (a lane
// of zeros, past the chunk's last frame, adds nothing), and the lanes are
// added in order at the end of the chunk.  This saves unpacking every
// spectrum and reading it back: workers=1 at 10^7 samples took 0.055-0.059 /
// 0.077 / 0.079-0.088 s fused against 0.064-0.071 / 0.107-0.111 /
// 0.096-0.108 s with TARVEX_WELCH_UNFUSED=1 (NFT 256 / 1000 / 4096, AVX-512,
// a loaded machine), 1.08-1.44 x.
bool run_pair_chunk(Task& task, Py_ssize_t chunk, double* memory, const Poll* poll)
{
    const Py_ssize_t nft = task.framing.nft, bins = task.bins;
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

bool run_chunk(Task& task, Py_ssize_t chunk, double* memory, const Poll* poll)
{
    if (task.pair) return run_pair_chunk(task, chunk, memory, poll);
    const Py_ssize_t nft = task.framing.nft, bins = task.bins, channels = task.channel_count;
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
            for (int l = 0; l < count; ++l)
                unpack(frame, l, nft, bins, spectra + 2 * bins * ((held + l) * channels + c));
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
    const Py_ssize_t nft = task.framing.nft, bins = task.bins;
    for (int l = 0; l < count; ++l) {
        out[2 * l] = frame[l];
        out[2 * l + 1] = 0.0;
    }
    for (Py_ssize_t j = 1; j < bins; ++j) {
        const double* re = frame + (2 * j - 1) * kLanes;
        double* to = out + 2 * j * bin_stride;
        if (2 * j < nft) {
            const double* im = re + kLanes;
            for (int l = 0; l < count; ++l) {
                to[2 * l] = re[l];
                to[2 * l + 1] = -im[l];
            }
        } else {
            for (int l = 0; l < count; ++l) {
                to[2 * l] = re[l];
                to[2 * l + 1] = 0.0;
            }
        }
    }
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

extern const Variant variant = {ENGINE_STRING(ENGINE_VARIANT), kLanes, make_plan, free_plan, scratch, run_chunk,
                                pair_add, transform_conjugate};

}  // namespace ENGINE_NAMESPACE
}  // namespace welch
