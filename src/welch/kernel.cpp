// The fused frame loops.  Each frame is read once from the stream (into its
// row, summing as it goes) and rewritten once, detrended and windowed, while
// the row is in cache.
#include "kernel.hpp"

#include "parallel.hpp"

#include <cstring>

namespace welch {

namespace {

// Frames below this many samples per thread (of two channels) are not worth
// a thread.
constexpr Py_ssize_t kSamplesPerThread = 1 << 15;

}  // namespace

void read_stream(const Stream& s, Py_ssize_t start, Py_ssize_t n, double* out) noexcept
{
    Py_ssize_t i = 0;
    for (; i < n && start + i < s.pending_length; ++i) out[i] = s.pending[start + i];
    if (i == n) return;
    Py_ssize_t at = start + i - s.pending_length;
    if (s.stride == static_cast<Py_ssize_t>(sizeof(double))) {
        std::memcpy(out + i, s.chunk + at * s.stride, static_cast<size_t>(n - i) * sizeof(double));
        return;
    }
    const char* p = s.chunk + at * s.stride;
    for (; i < n; ++i, p += s.stride) std::memcpy(out + i, p, sizeof(double));
}

namespace {

// Sums with eight running partial sums: a single running sum waits on each
// addition in turn and costs more than everything else in the frame.
constexpr int kLanes = 8;

double sum_of(const double* row, Py_ssize_t n) noexcept
{
    double lane[kLanes] = {};
    Py_ssize_t i = 0;
    for (; i + kLanes <= n; i += kLanes)
        for (int l = 0; l < kLanes; ++l) lane[l] += row[i + l];
    double sum = ((lane[0] + lane[1]) + (lane[2] + lane[3])) + ((lane[4] + lane[5]) + (lane[6] + lane[7]));
    for (; i < n; ++i) sum += row[i];
    return sum;
}

// sum((i - centre) * row[i])
double moment_of(const double* row, Py_ssize_t n, double centre) noexcept
{
    double lane[kLanes] = {};
    Py_ssize_t i = 0;
    for (; i + kLanes <= n; i += kLanes)
        for (int l = 0; l < kLanes; ++l) lane[l] += (static_cast<double>(i + l) - centre) * row[i + l];
    double sum = ((lane[0] + lane[1]) + (lane[2] + lane[3])) + ((lane[4] + lane[5]) + (lane[6] + lane[7]));
    for (; i < n; ++i) sum += (static_cast<double>(i) - centre) * row[i];
    return sum;
}

void shape(double* __restrict row, Py_ssize_t n, const double* __restrict window, Detrend detrend) noexcept
{
    switch (detrend) {
    case Detrend::None:
        for (Py_ssize_t i = 0; i < n; ++i) row[i] *= window[i];
        return;
    case Detrend::Constant: {
        const double mean = sum_of(row, n) / static_cast<double>(n);
        for (Py_ssize_t i = 0; i < n; ++i) row[i] = (row[i] - mean) * window[i];
        return;
    }
    case Detrend::Linear: {
        // Least squares line over t = i - (n - 1) / 2, whose values sum to 0:
        // intercept = mean, slope = sum(t x) / sum(t^2).
        const double centre = 0.5 * static_cast<double>(n - 1);
        const double dn = static_cast<double>(n);
        const double spread = dn * (dn * dn - 1.0) / 12.0;
        const double mean = sum_of(row, n) / dn;
        const double slope = spread > 0.0 ? moment_of(row, n, centre) / spread : 0.0;
        for (Py_ssize_t i = 0; i < n; ++i)
            row[i] = (row[i] - mean - slope * (static_cast<double>(i) - centre)) * window[i];
        return;
    }
    }
}

// Bins [begin, end) of one frame's spectra X and Y (interleaved re, im).
void add_bins(const double* __restrict X, const double* __restrict Y, Py_ssize_t begin, Py_ssize_t end,
              double* __restrict xx, double* __restrict yy, double* __restrict xy) noexcept
{
    for (Py_ssize_t j = begin; j < end; ++j) {
        const double xr = X[2 * j], xi = X[2 * j + 1];
        const double yr = Y[2 * j], yi = Y[2 * j + 1];
        xx[j] += xr * xr + xi * xi;
        yy[j] += yr * yr + yi * yi;
        xy[2 * j] += xr * yr + xi * yi;
        xy[2 * j + 1] += xr * yi - xi * yr;
    }
}

}  // namespace

void prepare_frames(const Stream* streams, int channels, const Frames& frames, const double* window,
                    Detrend detrend, double* block, int threads) noexcept
{
    const Py_ssize_t n = frames.length;
    const int parts = part_count(threads, frames.count, 2 * kSamplesPerThread / (n * channels) + 1);
    parallel(parts, frames.count, [&](int, Py_ssize_t begin, Py_ssize_t end) {
        for (Py_ssize_t k = begin; k < end; ++k) {
            const Py_ssize_t start = frames.first + k * frames.step;
            for (int c = 0; c < channels; ++c) {
                double* row = block + (c * frames.count + k) * n;
                read_stream(streams[c], start, n, row);
                shape(row, n, window, detrend);
            }
        }
    });
}

namespace {

int spectra_parts(Py_ssize_t count, Py_ssize_t bins, int threads) noexcept
{
    return part_count(threads, count, kSamplesPerThread / (4 * bins) + 1);
}

}  // namespace

Py_ssize_t spectra_scratch(Py_ssize_t count, Py_ssize_t bins, int threads) noexcept
{
    return (spectra_parts(count, bins, threads) - 1) * 4 * bins;
}

void add_spectra(const std::complex<double>* spectra, Py_ssize_t count, Py_ssize_t bins, double* xx,
                 double* yy, std::complex<double>* xy, int threads, double* scratch) noexcept
{
    const double* s = reinterpret_cast<const double*>(spectra);
    double* c = reinterpret_cast<double*>(xy);
    const int parts = spectra_parts(count, bins, threads);
    parallel(parts, count, [&](int part, Py_ssize_t begin, Py_ssize_t end) {
        double* sx = xx;
        double* sy = yy;
        double* sc = c;
        if (part > 0) {
            sx = scratch + (part - 1) * 4 * bins;
            sy = sx + bins;
            sc = sy + bins;
            std::memset(sx, 0, static_cast<size_t>(4 * bins) * sizeof(double));
        }
        for (Py_ssize_t k = begin; k < end; ++k)
            add_bins(s + 2 * (k * bins), s + 2 * ((count + k) * bins), 0, bins, sx, sy, sc);
    });
    for (int part = 1; part < parts; ++part) {
        const double* px = scratch + (part - 1) * 4 * bins;
        for (Py_ssize_t j = 0; j < bins; ++j) {
            xx[j] += px[j];
            yy[j] += px[bins + j];
        }
        for (Py_ssize_t j = 0; j < 2 * bins; ++j) c[j] += px[2 * bins + j];
    }
}

}  // namespace welch
