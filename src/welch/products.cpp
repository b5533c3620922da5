// The products of a batch, bin by bin.  The engine lays out bin j of a batch
// as a k x C column-major matrix A (leading dimension ld) whose element
// (frame k, channel c) is conj(F_c) of frame k.  zherk('U', 'C') adds A^H A
// to a column-major C x C matrix, of which it reads and writes the upper
// triangle: element (i, l) of A^H A is sum_k F_i conj(F_l); stored
// column-major at i + l C, that is MatrixSums' element (l, i) =
// sum_k conj(F_l) F_i, and the upper triangle there (i <= l) is MatrixSums'
// lower one.  zherk also keeps the diagonal real.  It reads the spectra where
// they lie: no copy of a batch is made.  The first batch sets the sums
// (beta 0: zherk reads nothing of C then), so the feed's sums need no zeros
// written before it.
#include "products.hpp"

#include <complex>

namespace welch {

namespace {

// Frames per batch.  Each batch reads and writes every sum of the bins it
// adds to (two matrices of C x C values a bin) for k C values of spectra a
// bin: more frames a batch stream the sums less often, but the engine's
// buffers of spectra grow with it (three batches, each of C x 32 frames x
// Nout complex values: 8 MiB each at C = 32 and NFT 1000).
constexpr Py_ssize_t kBatch = 32;

void add_bins(const void* context, const Spectra& spectra, Py_ssize_t first, Py_ssize_t last,
              double* matrix_sums) noexcept
{
    const ModuleState::Zherk zherk = *static_cast<const ModuleState::Zherk*>(context);
    auto* s = reinterpret_cast<std::complex<double>*>(const_cast<double*>(spectra.data));
    auto* sums = reinterpret_cast<std::complex<double>*>(matrix_sums);
    const Py_ssize_t channels = spectra.channels;
    char upper = 'U', conjugate = 'C';
    int n = static_cast<int>(channels), k = static_cast<int>(spectra.frames), lda = static_cast<int>(spectra.ld);
    int ldc = n;
    double one = 1.0, beta = spectra.first ? 0.0 : 1.0;
    for (Py_ssize_t j = first; j < last; ++j)
        zherk(&upper, &conjugate, &n, &k, &one, s + j * spectra.stride, &lda, &beta, sums + j * channels * channels,
              &ldc);
}

}  // namespace

Reduction matrix_reduction(const ModuleState& st, Py_ssize_t channels, Py_ssize_t bins) noexcept
{
    Reduction r;
    r.size = static_cast<size_t>(2 * channels * channels * bins);
    r.batch = kBatch;
    r.add_bins = add_bins;
    r.context = &st.zherk;
    return r;
}

}  // namespace welch
