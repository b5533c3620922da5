// The products of a batch, bin by bin.  zherk('U', 'N') adds A A^H to a
// column-major C x C matrix, of which it reads and writes the upper
// triangle.  With A[c, k] = F_c(frame k) of one bin (column-major, lda C),
// element (l, i) of A A^H is sum_k F_l conj(F_i); stored column-major at
// l + i C, that is MatrixSums' element (i, l) = sum_k conj(F_i) F_l, and
// the upper triangle there (l <= i) is MatrixSums' lower one.  zherk also
// keeps the diagonal real.
//
// The engine calls the reduction with a batch of frames (frame k, channel c
// at spectra + 2 bins (k C + c)) and the chunk's own partial sums; the
// batch's spectra of a few bins are gathered into a tile on the stack (at
// most kTile values: 128 KiB) in one pass, and zherk adds each bin's in.
#include "products.hpp"


#include <complex>

namespace welch {

namespace {

constexpr Py_ssize_t kTile = 8192;  // complex values
// Frames per batch: as many as a quarter of the tile holds (so that a pass
// gathers four bins, a cache line of spectra), up to kMostBatch (more frames
// per update pay less per call; the engine's spectra of a batch, which each
// thread holds, take less memory and cache for fewer).
constexpr Py_ssize_t kMostBatch = 32;
constexpr Py_ssize_t kLeastBatch = 8;  // the widest vector width the engine rounds the batch up to

void add_products(const void* context, const double* spectra, Py_ssize_t frames, Py_ssize_t channels, Py_ssize_t bins,
                  double* partial) noexcept
{
    const ModuleState::Zherk zherk = *static_cast<const ModuleState::Zherk*>(context);
    std::complex<double> tile[kTile];
    const auto* s = reinterpret_cast<const std::complex<double>*>(spectra);
    auto* sums = reinterpret_cast<std::complex<double>*>(partial);
    char upper = 'U', plain = 'N';
    int n = static_cast<int>(channels), k = static_cast<int>(frames), lda = n, ldc = n;
    double one = 1.0;
    const Py_ssize_t values = frames * channels;  // the tile of one bin: (frame, channel)
    Py_ssize_t together = kTile / values;           // bins gathered in one pass over the spectra
    if (together < 1) together = 1;
    for (Py_ssize_t j0 = 0; j0 < bins; j0 += together) {
        const Py_ssize_t j1 = j0 + together < bins ? j0 + together : bins;
        for (Py_ssize_t v = 0; v < values; ++v)
            for (Py_ssize_t j = j0; j < j1; ++j) tile[(j - j0) * values + v] = s[v * bins + j];
        for (Py_ssize_t j = j0; j < j1; ++j)
            zherk(&upper, &plain, &n, &k, &one, tile + (j - j0) * values, &lda, &one, sums + j * channels * channels,
                  &ldc);
    }
}

}  // namespace

Reduction matrix_reduction(const ModuleState& st, Py_ssize_t channels, Py_ssize_t bins) noexcept
{
    Py_ssize_t batch = kTile / (4 * channels);
    if (batch > kMostBatch) batch = kMostBatch;
    batch -= batch % kLeastBatch;
    if (batch < kLeastBatch) batch = kLeastBatch;
    Reduction r;
    r.size = static_cast<size_t>(2 * channels * channels * bins);
    r.batch = batch;
    r.add = add_products;
    r.context = &st.zherk;
    return r;
}

}  // namespace welch
