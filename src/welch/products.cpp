// The products of a block, bin by bin.  zherk('U', 'N') adds A A^H to a
// column-major C x C matrix, of which it reads and writes the upper
// triangle.  With A[c, k] = F_c(frame k) of one bin (column-major, lda C),
// element (l, i) of A A^H is sum_k F_l conj(F_i); stored column-major at
// l + i C, that is MatrixSums' element (i, l) = sum_k conj(F_i) F_l, and
// the upper triangle there (l <= i) is MatrixSums' lower one.
//
// The bins are shared between the threads in consecutive runs; each bin's
// sums are written by one thread in frame order, so the result does not
// depend on the number of threads.  Each thread lays out a few bins at a
// time (kTileBins) into its own tile, which stays in cache.
#include "products.hpp"

#include "library.hpp"
#include "parallel.hpp"

#include <algorithm>

namespace welch {

namespace {

constexpr Py_ssize_t kTileBins = 8;
// A block holds about kBlockBytes of samples of all channels together, but
// at least kLeastFrames frames, so that each rank-k update has a k large
// enough to pay for its call.
constexpr Py_ssize_t kLeastFrames = 32;
constexpr Py_ssize_t kBlockBytes = 8 << 20;

void products(MatrixReduction& r, const std::complex<double>* spectra, Py_ssize_t count) noexcept
{
    MatrixSums& sums = *r.sums;
    const Py_ssize_t C = sums.channels, bins = sums.bins;
    const int parts = part_count(r.threads, bins, kTileBins);
    parallel(parts, bins, [&](int part, Py_ssize_t begin, Py_ssize_t end) {
        std::complex<double>* tile = r.tiles.data() + part * kTileBins * r.most_frames * C;
        char upper = 'U', plain = 'N';
        int n = static_cast<int>(C), k = static_cast<int>(count), lda = n, ldc = n;
        double one = 1.0;
        for (Py_ssize_t j0 = begin; j0 < end; j0 += kTileBins) {
            const Py_ssize_t j1 = std::min(end, j0 + kTileBins);
            // tile[(j - j0) * count * C + f * C + c] = spectra[(c * count + f) * bins + j]
            for (Py_ssize_t c = 0; c < C; ++c)
                for (Py_ssize_t f = 0; f < count; ++f) {
                    const std::complex<double>* row = spectra + (c * count + f) * bins;
                    for (Py_ssize_t j = j0; j < j1; ++j) tile[((j - j0) * count + f) * C + c] = row[j];
                }
            for (Py_ssize_t j = j0; j < j1; ++j)
                lib.zherk(&upper, &plain, &n, &k, &one, tile + (j - j0) * count * C, &lda, &one,
                          sums.s.data() + j * C * C, &ldc);
        }
    });
}

}  // namespace

MatrixReduction::MatrixReduction(MatrixSums& target, Py_ssize_t nft, int threads_)
    : sums(&target),
      threads(threads_),
      most_frames(std::max(kLeastFrames, kBlockBytes / (8 * nft * target.channels))),
      tiles(static_cast<size_t>(std::min<Py_ssize_t>(threads_, target.bins) * kTileBins * most_frames *
                                target.channels))
{
}

Reduction MatrixReduction::reduction() noexcept
{
    auto add = [](void* context, const std::complex<double>* spectra, Py_ssize_t count) {
        products(*static_cast<MatrixReduction*>(context), spectra, count);
    };
    return Reduction{add, this, most_frames};
}

}  // namespace welch
