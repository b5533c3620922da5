// The fused frame loops.  Each frame is read once from the stream (into its
// row, summing as it goes) and rewritten once, detrended and windowed, while
// the row is in cache.
#include "kernel.hpp"

#include "parallel.hpp"

#include <cstring>

namespace welch {

namespace {

// Frames below this many samples per thread are not worth a thread.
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

void shape(double* row, Py_ssize_t n, const double* window, Detrend detrend) noexcept
{
    switch (detrend) {
    case Detrend::None:
        for (Py_ssize_t i = 0; i < n; ++i) row[i] *= window[i];
        return;
    case Detrend::Constant: {
        double sum = 0.0;
        for (Py_ssize_t i = 0; i < n; ++i) sum += row[i];
        const double mean = sum / static_cast<double>(n);
        for (Py_ssize_t i = 0; i < n; ++i) row[i] = (row[i] - mean) * window[i];
        return;
    }
    case Detrend::Linear: {
        // Least squares line over t = i - (n - 1) / 2, whose values sum to 0:
        // intercept = mean, slope = sum(t x) / sum(t^2).
        const double centre = 0.5 * static_cast<double>(n - 1);
        double sum = 0.0, moment = 0.0;
        for (Py_ssize_t i = 0; i < n; ++i) {
            sum += row[i];
            moment += (static_cast<double>(i) - centre) * row[i];
        }
        const double dn = static_cast<double>(n);
        const double spread = dn * (dn * dn - 1.0) / 12.0;
        const double mean = sum / dn;
        const double slope = spread > 0.0 ? moment / spread : 0.0;
        for (Py_ssize_t i = 0; i < n; ++i)
            row[i] = (row[i] - mean - slope * (static_cast<double>(i) - centre)) * window[i];
        return;
    }
    }
}

}  // namespace

void prepare_frames(const Stream& x, const Stream& y, const Frames& frames, const double* window,
                    Detrend detrend, double* block, int threads) noexcept
{
    const Py_ssize_t n = frames.length;
    Py_ssize_t least = kSamplesPerThread / n + 1;
    parallel(threads, frames.count, least, [&](Py_ssize_t begin, Py_ssize_t end) {
        for (Py_ssize_t k = begin; k < end; ++k) {
            const Py_ssize_t start = frames.first + k * frames.step;
            double* rx = block + k * n;
            double* ry = block + (frames.count + k) * n;
            read_stream(x, start, n, rx);
            shape(rx, n, window, detrend);
            read_stream(y, start, n, ry);
            shape(ry, n, window, detrend);
        }
    });
}

void add_spectra(const std::complex<double>* spectra, Py_ssize_t count, Py_ssize_t bins, double* xx,
                 double* yy, std::complex<double>* xy, int threads) noexcept
{
    // Split by bins, so that each bin still adds its frames in order and the
    // sums do not depend on the number of threads.
    Py_ssize_t least = kSamplesPerThread / (count + 1) + 64;
    const double* s = reinterpret_cast<const double*>(spectra);
    double* c = reinterpret_cast<double*>(xy);
    parallel(threads, bins, least, [&](Py_ssize_t begin, Py_ssize_t end) {
        for (Py_ssize_t k = 0; k < count; ++k) {
            const double* X = s + 2 * (k * bins);
            const double* Y = s + 2 * ((count + k) * bins);
            for (Py_ssize_t j = begin; j < end; ++j) {
                const double xr = X[2 * j], xi = X[2 * j + 1];
                const double yr = Y[2 * j], yi = Y[2 * j + 1];
                xx[j] += xr * xr + xi * xi;
                yy[j] += yr * yr + yi * yi;
                c[2 * j] += xr * yr + xi * yi;
                c[2 * j + 1] += xr * yi - xi * yr;
            }
        }
    });
}

}  // namespace welch
