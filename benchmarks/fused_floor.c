/* The benchmark's third floor (bench_welch.py): the fastest transform this
 * machine has (FFTW's planned real transforms, from pyFFTW's own copy of the
 * library; benchmark-only, never shipped) plus the arithmetic a Welch feed
 * cannot avoid (detrend, window, |X|^2, |Y|^2, conj(X) Y), as one fused pass
 * in plain C: each thread owns a run of frames, gathers a block of them into
 * in-cache buffers, transforms the block and adds the products to its own
 * sums.  With `only` 1, the transforms alone on a block that stays in
 * cache (the fft floor): as many as the frames need, and nothing else; with
 * `only` 2, each part's samples of both inputs read once and summed (the
 * stream floor: memory bandwidth), from the same threads; with `only` 3, a
 * fixed count of vector multiply-adds per frame in registers, touching no
 * memory: how far this machine's cores scale at all (the ceiling).
 * Compiled by the benchmark at run time. */
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

typedef void* fftw_plan;
extern fftw_plan fftw_plan_many_dft_r2c(int rank, const int* n, int howmany, double* in, const int* inembed,
                                        int istride, int idist, double* out, const int* onembed, int ostride,
                                        int odist, unsigned flags);
extern void fftw_execute_dft_r2c(const fftw_plan p, double* in, double* out);
extern void* fftw_malloc(size_t n);
extern void fftw_free(void* p);

#define BLOCK 32
#define CEILING_ROUNDS 2048 /* per frame */
#define FFTW_MEASURE 0U

typedef struct {
    const double *x, *y, *window;
    long nft, nstep, first, last; /* frames [first, last) */
    fftw_plan plan;
    double *sums;                 /* 4 * bins */
    int only;                     /* the transforms alone */
} Part;

static void* run(void* arg)
{
    Part* p = (Part*)arg;
    const long nft = p->nft, bins = nft / 2 + 1;
    double *xx = p->sums, *yy = xx + bins, *xy = yy + bins;
    if (p->only == 3) { /* the machine's own ceiling: vector FMAs in registers, no memory */
        double a[32];
        for (int k = 0; k < 32; ++k) a[k] = 1.0 + k * 1e-3;
        for (long f = p->first; f < p->last; ++f)
            for (int r = 0; r < CEILING_ROUNDS; ++r)
                for (int k = 0; k < 32; ++k) a[k] = a[k] * 0.9999999 + 1e-9;
        for (int k = 0; k < 32; ++k) xx[0] += a[k];
        return NULL;
    }
    if (p->only == 2) { /* the stream floor: each sample of both inputs read once */
        const long first = p->first * p->nstep, last = p->last * p->nstep;
        double s[8] = {0};
        for (int c = 0; c < 2; ++c) {
            const double* a = c ? p->y : p->x;
            long i = first;
            for (; i + 8 <= last; i += 8)
                for (int k = 0; k < 8; ++k) s[k] += a[i + k];
            for (; i < last; ++i) s[0] += a[i];
        }
        for (int k = 0; k < 8; ++k) xx[0] += s[k];
        return NULL;
    }
    double* in = fftw_malloc(sizeof(double) * 2 * BLOCK * nft);
    double* out = fftw_malloc(sizeof(double) * 2 * 2 * BLOCK * bins);
    if (p->only) {
        for (long i = 0; i < 2 * BLOCK * nft; ++i) in[i] = (double)(i % 7) - 3.0;
        for (long f = p->first; f < p->last; f += BLOCK) fftw_execute_dft_r2c(p->plan, in, out);
        xx[0] += out[0];
        fftw_free(in);
        fftw_free(out);
        return NULL;
    }
    for (long f = p->first; f < p->last; f += BLOCK) {
        long count = p->last - f < BLOCK ? p->last - f : BLOCK;
        for (long k = 0; k < 2 * BLOCK; ++k) {
            double* row = in + k * nft;
            if ((k % BLOCK) >= count) { memset(row, 0, sizeof(double) * nft); continue; }
            const double* s = (k < BLOCK ? p->x : p->y) + (f + k % BLOCK) * p->nstep;
            double mean = 0;
            for (long i = 0; i < nft; ++i) mean += s[i];
            mean /= nft;
            for (long i = 0; i < nft; ++i) row[i] = (s[i] - mean) * p->window[i];
        }
        fftw_execute_dft_r2c(p->plan, in, out);
        for (long k = 0; k < count; ++k) {
            const double* X = out + 2 * k * bins;
            const double* Y = out + 2 * (BLOCK + k) * bins;
            for (long j = 0; j < bins; ++j) {
                double xr = X[2 * j], xi = X[2 * j + 1], yr = Y[2 * j], yi = Y[2 * j + 1];
                xx[j] += xr * xr + xi * xi;
                yy[j] += yr * yr + yi * yi;
                xy[2 * j] += xr * yr + xi * yi;
                xy[2 * j + 1] += xr * yi - xi * yr;
            }
        }
    }
    fftw_free(in);
    fftw_free(out);
    return NULL;
}

/* Plans for `threads` threads (FFTW's planner is not thread-safe: made here,
 * once, and timed apart). */
void* fused_plan(long nft)
{
    int n = (int)nft;
    long bins = nft / 2 + 1;
    double* in = fftw_malloc(sizeof(double) * 2 * BLOCK * nft);
    double* out = fftw_malloc(sizeof(double) * 2 * 2 * BLOCK * bins);
    fftw_plan plan = fftw_plan_many_dft_r2c(1, &n, 2 * BLOCK, in, NULL, 1, n, out, NULL, 1, (int)bins, FFTW_MEASURE);
    fftw_free(in);
    fftw_free(out);
    return plan;
}

/* Adds the frames of x and y (n samples each) to sums (4 * bins doubles). */
int fused_run(void* plan, const double* x, const double* y, long n, const double* window, long nft, long nstep,
              int threads, double* sums, int only)
{
    long frames = n < nft ? 0 : (n - nft) / nstep + 1, bins = nft / 2 + 1;
    Part parts[256];
    pthread_t ids[256];
    if (threads > 256) threads = 256;
    for (int t = 0; t < threads; ++t) {
        Part* p = &parts[t];
        p->x = x; p->y = y; p->window = window; p->nft = nft; p->nstep = nstep; p->plan = plan; p->only = only;
        p->first = frames * t / threads; p->last = frames * (t + 1) / threads;
        p->sums = calloc(4 * bins, sizeof(double));
        if (t > 0) pthread_create(&ids[t], NULL, run, p);
    }
    run(&parts[0]);
    for (int t = 0; t < threads; ++t) {
        if (t > 0) pthread_join(ids[t], NULL);
        for (long j = 0; j < 4 * bins; ++j) sums[j] += parts[t].sums[j];
        free(parts[t].sums);
    }
    return 0;
}
