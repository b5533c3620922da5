/* The complex-transform floor of bench_calls.py: FFTW's planned complex
 * transforms (from pyFFTW's own copy of the library; benchmark-only, never
 * shipped) of frames already windowed, in blocks of BLOCK frames that stay in
 * cache, from threads of plain C: each thread owns a share of the
 * transforms and its own buffers.  Compiled by the benchmark at run time. */
#include <pthread.h>

typedef void* fftw_plan;
extern fftw_plan fftw_plan_many_dft(int rank, const int* n, int howmany, double* in, const int* inembed, int istride,
                                    int idist, double* out, const int* onembed, int ostride, int odist, int sign,
                                    unsigned flags);
extern void fftw_execute_dft(const fftw_plan p, double* in, double* out);
extern void* fftw_malloc(unsigned long n);
extern void fftw_free(void* p);

#define BLOCK 32
#define FFTW_FORWARD (-1)
#define FFTW_MEASURE 0U

typedef struct {
    fftw_plan plan;
    long nfft, calls;
    double check;
} Part;

static void* run(void* arg)
{
    Part* p = (Part*)arg;
    long values = 2 * BLOCK * p->nfft;
    double* in = fftw_malloc(sizeof(double) * values);
    double* out = fftw_malloc(sizeof(double) * values);
    for (long i = 0; i < values; ++i) in[i] = (double)(i % 7) - 3.0;
    for (long c = 0; c < p->calls; ++c) fftw_execute_dft(p->plan, in, out);
    p->check = out[0];
    fftw_free(in);
    fftw_free(out);
    return 0;
}

/* A plan of BLOCK forward transforms of nfft complex values (made once, and
 * not timed: FFTW's planner is not thread-safe). */
void* complex_plan(long nfft)
{
    int n = (int)nfft;
    double* in = fftw_malloc(sizeof(double) * 2 * BLOCK * nfft);
    double* out = fftw_malloc(sizeof(double) * 2 * BLOCK * nfft);
    fftw_plan plan = fftw_plan_many_dft(1, &n, BLOCK, in, 0, 1, n, out, 0, 1, n, FFTW_FORWARD, FFTW_MEASURE);
    fftw_free(in);
    fftw_free(out);
    return plan;
}

/* `transforms` transforms of nfft values, shared out between `threads`
 * threads in calls of BLOCK. */
int complex_run(void* plan, long nfft, long transforms, int threads)
{
    Part parts[256];
    pthread_t ids[256];
    long calls = (transforms + BLOCK - 1) / BLOCK;
    if (threads > 256) threads = 256;
    for (int t = 0; t < threads; ++t) {
        Part* p = &parts[t];
        p->plan = plan;
        p->nfft = nfft;
        p->calls = calls * (t + 1) / threads - calls * t / threads;
        if (t > 0) pthread_create(&ids[t], 0, run, p);
    }
    run(&parts[0]);
    for (int t = 1; t < threads; ++t) pthread_join(ids[t], 0);
    return 0;
}
