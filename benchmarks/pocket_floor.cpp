/* The benchmark's pocket floors (bench_welch.py): the transform the engine
 * itself uses (pocketfft's header, the same file the build takes), at the
 * widest vector this machine has (compiled with -march=native: as many
 * frames a vector as the engine's widest width), from threads of plain C,
 * each owning a run of frames.  With `only` 1, the transforms alone on
 * pre-windowed frames that stay in cache (the pocket fft floor): as many as
 * the frames need, nothing else; with `only` 0, one fused pass as the
 * engine's pair makes it (the pocket fused floor): each group of frames
 * gathered lane by lane, its mean removed, windowed, transformed, and |X|^2,
 * |Y|^2, conj(X) Y added lane by lane, the lanes added at the end.  Plain
 * C++ (the header is C++), compiled by the benchmark at run time; nothing
 * of the module is linked. */
#include <pthread.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <cstdlib>
#include <cstring>

#include <pocketfft_hdronly.h>

namespace {

using Plan = pocketfft::detail::pocketfft_r<double>;
#ifdef POCKETFFT_NO_VECTORS
using Lanes = double;
constexpr long kLanes = 1;
inline double lane(const Lanes& v, long)
{
    return v;
}
#else
using Lanes = pocketfft::detail::vtype_t<double>;
constexpr long kLanes = static_cast<long>(pocketfft::detail::VLEN<double>::val);
inline double lane(const Lanes& v, long l)
{
    return v[l];
}
#endif

constexpr long kGroups = 4;   /* groups of kLanes frames a block of the fft floor, in cache */
constexpr long kRefresh = 32; /* transforms of a group before its frames are set again (stay finite) */

struct Part {
    const Plan* plan;
    const double *x, *y, *window;
    long nft, nstep, first, last; /* frames [first, last) */
    double* sums;                 /* 4 * bins */
    int only;
};

Lanes* lanes_of(long count)
{
    void* memory = nullptr;
    if (posix_memalign(&memory, 64, sizeof(Lanes) * static_cast<size_t>(count)) != 0) return nullptr;
    return static_cast<Lanes*>(memory);
}

void transforms_only(Part& p)
{
    const long nft = p.nft, transforms = 2 * (p.last - p.first); /* frames of both inputs */
    Lanes* kept = lanes_of(kGroups * nft);
    Lanes* work = lanes_of(kGroups * nft);
    for (long i = 0; i < kGroups * nft; ++i)
        for (long l = 0; l < kLanes; ++l) {
            double v = p.window[i % nft] * (static_cast<double>((i * kLanes + l) % 7) - 3.0);
#ifdef POCKETFFT_NO_VECTORS
            kept[i] = v;
#else
            kept[i][l] = v;
#endif
        }
    long done = 0;
    for (long round = 0; done < transforms; ++round) {
        if (round % kRefresh == 0) std::memcpy(work, kept, sizeof(Lanes) * static_cast<size_t>(kGroups * nft));
        for (long g = 0; g < kGroups && done < transforms; ++g, done += kLanes) p.plan->exec(work + g * nft, 1.0, true);
    }
    p.sums[0] += lane(work[0], 0);
    std::free(kept);
    std::free(work);
}

/* The frames f .. f + count of one input into the lanes of F (sample i of
 * lane l at F[i][l]; zeros in the lanes past count): a block of kLanes
 * samples of every lane at a time, transposed in registers, where the
 * machine has the vectors for it. */
void gather(const double* x, long f, long count, long nstep, long nft, Lanes* F)
{
    double* d = reinterpret_cast<double*>(F);
    const double* s = x + f * nstep;
    long i = 0;
#if defined(__AVX512F__) && !defined(POCKETFFT_NO_VECTORS)
    if (count == 8)
        for (; i + 8 <= nft; i += 8) {
            __m512d t[8], u[8];
            for (int l = 0; l < 8; l += 2) {
                const __m512d a = _mm512_loadu_pd(s + l * nstep + i), b = _mm512_loadu_pd(s + (l + 1) * nstep + i);
                t[l] = _mm512_unpacklo_pd(a, b);
                t[l + 1] = _mm512_unpackhi_pd(a, b);
            }
            for (int h = 0; h < 8; h += 4)
                for (int k = 0; k < 2; ++k) {
                    u[h + 2 * k] = _mm512_shuffle_f64x2(t[h + k], t[h + k + 2], 0x88);
                    u[h + 2 * k + 1] = _mm512_shuffle_f64x2(t[h + k], t[h + k + 2], 0xdd);
                }
            const int sample[4] = {0, 2, 1, 3};
            for (int q = 0; q < 4; ++q) {
                const int m = sample[q];
                _mm512_storeu_pd(d + 8 * (i + m), _mm512_shuffle_f64x2(u[q], u[q + 4], 0x88));
                _mm512_storeu_pd(d + 8 * (i + m + 4), _mm512_shuffle_f64x2(u[q], u[q + 4], 0xdd));
            }
        }
#elif defined(__AVX__) && !defined(POCKETFFT_NO_VECTORS)
    if (count == 4)
        for (; i + 4 <= nft; i += 4) {
            const __m256d r0 = _mm256_loadu_pd(s + i), r1 = _mm256_loadu_pd(s + nstep + i);
            const __m256d r2 = _mm256_loadu_pd(s + 2 * nstep + i), r3 = _mm256_loadu_pd(s + 3 * nstep + i);
            const __m256d t0 = _mm256_unpacklo_pd(r0, r1), t1 = _mm256_unpackhi_pd(r0, r1);
            const __m256d t2 = _mm256_unpacklo_pd(r2, r3), t3 = _mm256_unpackhi_pd(r2, r3);
            _mm256_storeu_pd(d + 4 * i, _mm256_permute2f128_pd(t0, t2, 0x20));
            _mm256_storeu_pd(d + 4 * (i + 1), _mm256_permute2f128_pd(t1, t3, 0x20));
            _mm256_storeu_pd(d + 4 * (i + 2), _mm256_permute2f128_pd(t0, t2, 0x31));
            _mm256_storeu_pd(d + 4 * (i + 3), _mm256_permute2f128_pd(t1, t3, 0x31));
        }
#endif
    for (; i < nft; ++i)
        for (long l = 0; l < kLanes; ++l) d[i * kLanes + l] = l < count ? s[l * nstep + i] : 0.0;
}

void fused(Part& p)
{
    const long nft = p.nft, bins = nft / 2 + 1, full = (nft - 1) / 2;
    Lanes* X = lanes_of(2 * nft + 4 * bins);
    Lanes* Y = X + nft;
    Lanes *xx = Y + nft, *yy = xx + bins, *re = yy + bins, *im = re + bins;
    const Lanes zero{};
    for (long j = 0; j < 4 * bins; ++j) xx[j] = zero;
    for (long f = p.first; f < p.last; f += kLanes) {
        const long count = p.last - f < kLanes ? p.last - f : kLanes;
        for (int c = 0; c < 2; ++c) {
            Lanes* F = c ? Y : X;
            gather(c ? p.y : p.x, f, count, p.nstep, nft, F);
            /* The mean of each lane removed, the window applied, over the
             * vectors in cache. */
            Lanes s0{}, s1{};
            long i = 0;
            for (; i + 2 <= nft; i += 2) {
                s0 += F[i];
                s1 += F[i + 1];
            }
            for (; i < nft; ++i) s0 += F[i];
            const Lanes mean = (s0 + s1) / static_cast<double>(nft);
            for (long k = 0; k < nft; ++k) F[k] = (F[k] - mean) * p.window[k];
            p.plan->exec(F, 1.0, true);
        }
        xx[0] += X[0] * X[0];
        yy[0] += Y[0] * Y[0];
        re[0] += X[0] * Y[0];
        for (long j = 1; j <= full; ++j) {
            const Lanes xr = X[2 * j - 1], xi = X[2 * j], yr = Y[2 * j - 1], yi = Y[2 * j];
            xx[j] += xr * xr + xi * xi;
            yy[j] += yr * yr + yi * yi;
            re[j] += xr * yr + xi * yi;
            im[j] += xr * yi - xi * yr;
        }
        if (nft % 2 == 0) {
            const long j = nft / 2;
            xx[j] += X[nft - 1] * X[nft - 1];
            yy[j] += Y[nft - 1] * Y[nft - 1];
            re[j] += X[nft - 1] * Y[nft - 1];
        }
    }
    for (long j = 0; j < bins; ++j)
        for (long l = 0; l < kLanes; ++l) {
            p.sums[j] += lane(xx[j], l);
            p.sums[bins + j] += lane(yy[j], l);
            p.sums[2 * bins + 2 * j] += lane(re[j], l);
            p.sums[2 * bins + 2 * j + 1] += lane(im[j], l);
        }
    std::free(X);
}

void* run(void* arg)
{
    Part& p = *static_cast<Part*>(arg);
    if (p.only == 1)
        transforms_only(p);
    else
        fused(p);
    return nullptr;
}

}  // namespace

extern "C" {

/* Frames per vector of this build. */
int pocket_lanes(void)
{
    return static_cast<int>(kLanes);
}

/* A plan for transforms of nft points (made once, untimed). */
void* pocket_plan(long nft)
{
    return new Plan(static_cast<size_t>(nft));
}

/* Adds the frames of x and y (n samples each) to sums (4 * bins doubles);
 * `only` as at the top. */
int pocket_run(void* plan, const double* x, const double* y, long n, const double* window, long nft, long nstep,
               int threads, double* sums, int only)
{
    const long frames = n < nft ? 0 : (n - nft) / nstep + 1, bins = nft / 2 + 1;
    Part parts[256];
    pthread_t ids[256];
    if (threads > 256) threads = 256;
    for (int t = 0; t < threads; ++t) {
        Part& p = parts[t];
        p.plan = static_cast<const Plan*>(plan);
        p.x = x;
        p.y = y;
        p.window = window;
        p.nft = nft;
        p.nstep = nstep;
        p.only = only;
        /* Whole groups of frames to each thread, as the engine's chunks. */
        const long groups = (frames + kLanes - 1) / kLanes;
        p.first = groups * t / threads * kLanes;
        p.last = groups * (t + 1) / threads * kLanes;
        if (p.last > frames) p.last = frames;
        p.sums = static_cast<double*>(std::calloc(static_cast<size_t>(4 * bins), sizeof(double)));
        if (t > 0) pthread_create(&ids[t], nullptr, run, &p);
    }
    run(&parts[0]);
    for (int t = 0; t < threads; ++t) {
        if (t > 0) pthread_join(ids[t], nullptr);
        for (long j = 0; j < 4 * bins; ++j) sums[j] += parts[t].sums[j];
        std::free(parts[t].sums);
    }
    return 0;
}
}
