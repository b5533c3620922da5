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
//
// One channel takes no BLAS: its sums are |F|^2, added here (add_powers).
//
// Complex signals (ComplexMatrix).  Signal c is engine channels 2c (its real
// part, spectrum R) and 2c + 1 (its imaginary part, spectrum I), each
// transformed with the real FFT: bins 0 to nfft / 2 of each, of which the
// engine gives the conjugates r = conj(R), i = conj(I).  The signal's
// spectrum is R + iI, and bin nfft - j of a real signal's is the conjugate
// of its bin j; so the conjugate of the signal's bin j is r - i i, and that
// of its bin nfft - j is conj(r) - i conj(i).  A call of the reduction for
// the engine's bins [first, last) puts the k x C matrix of each of these
// bins together in a part's scratch and adds it by zherk to the sums of
// bin j and of bin nfft - j (for 0 < j < nfft - j): the calls of different
// ranges write different bins.
//
// The BLAS's limits.  SciPy's BLAS is OpenBLAS, whose level-3 routines each
// take a buffer (kBlasBuffer of address space) for the length of a call from
// a table of 2 x MAX_THREADS, mapped on first use and kept; its own threads
// hold one each.  Past the table it adds an overflow table, but callers that
// overflow it at once corrupt its heap or get no buffer: an abort or a
// segfault.  What counts is the calls at once, not the threads: a thousand
// threads one after another, or alive together but calling one at a time,
// run clean.  So a gate lets at most kBlasCallers of our calls into zherk at
// once.  Where the memory of a new buffer cannot be mapped, OpenBLAS retries
// for ever, holding the thread (a feed under an address-space limit hung, deaf
// to Ctrl-C); so before a run whose callers may need buffers that the BLAS
// has not mapped for us yet, the memory of those buffers is mapped and let go
// once with the interpreter lock held, and MemoryError refuses the run where
// that fails.  What remains: memory taken by other threads between that
// check and the call, or the BLAS's buffers held by calls that are not ours,
// can still leave a call of ours waiting for a buffer that never comes.
#include "matrix_reduction.hpp"

#include "locks.hpp"

#include <atomic>
#include <complex>
#include <new>

#include <pthread.h>
#include <sys/mman.h>
#include <time.h>

namespace welch {

namespace {

// Frames per batch.  Each batch reads and writes every sum of the bins it
// adds to (two matrices of C x C values a bin) for k C values of spectra a
// bin: more frames a batch stream the sums less often, but the engine's
// buffers of spectra grow with it (three batches, each of C x 32 frames x
// Nout complex values: 8 MiB each at C = 32 and NFT 1000).
constexpr Py_ssize_t kBatch = 32;
// With few channels or short transforms, up to kMostBatch frames a batch, as
// long as a batch's spectra take at most kFewBytes: every zherk call locks
// the BLAS's one mutex of its buffers (OpenBLAS's blas_memory_alloc and
// blas_memory_free, whatever its thread count), which bounds the calls a
// second of every thread together: short calls (few channels, few frames)
// then gain little from more threads, and longer ones gain more.
constexpr Py_ssize_t kMostBatch = 128;
constexpr size_t kFewBytes = size_t(4) << 20;

// Our calls inside zherk at once.  SciPy's wheels (OpenBLAS 0.3.18 to 0.3.31
// among the SciPy versions supported) are built with MAX_THREADS=64: 128
// buffers, of which its threads hold up to 64 (one a core), so at least 64
// serve callers; half of them are ours, and the rest stay for other callers
// of the BLAS in the process.  A feed's threads beyond that wait their turn
// for the products (the transforms of their batches go on meanwhile).
constexpr int kBlasCallers = 32;

// The address space of one buffer of the BLAS: OpenBLAS's BUFFER_SIZE, 32
// MiB on x86-64 (16 or 20 MiB on arm64), one mapping of it, read and write,
// private, anonymous, as the BLAS makes it.
constexpr size_t kBlasBuffer = size_t(32) << 20;

// A counting gate: at most kBlasCallers inside.  A caller that finds it
// full waits on a condition (the engine's threads never hold the interpreter
// lock here); the mutex is held only to wait and to wake, never while a
// caller is inside.  Never destroyed: a daemon thread may be inside while
// the process exits.
class Gate {
public:
    constexpr Gate() noexcept = default;
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    void enter() noexcept
    {
        for (;;) {
            while (forking_.load()) pause_briefly();
            bool taken = take();
            if (!taken) {
                Lock lock(mutex_);
                waiting_.fetch_add(1);
                free_.wait(lock, [&] { return forking_.load() || (taken = take()); });
                waiting_.fetch_sub(1);
            }
            // A caller counts itself before it looks at forking_, and the fork
            // sets forking_ before it looks at the count (both sequentially
            // consistent): either the fork waits for this call, or this call
            // steps out until the fork is done.
            if (taken && !forking_.load()) return;
            if (taken) leave();
        }
    }

    void leave() noexcept
    {
        inside_.fetch_sub(1);
        // A waiter counts itself before it looks at inside_ (both sequentially
        // consistent), so either it sees the place left here or this sees it
        // waiting; the mutex then orders the signal after its wait began.
        if (waiting_.load() > 0) {
            Lock lock(mutex_);
            free_.signal();
        }
    }

    int inside() const noexcept { return inside_.load(std::memory_order_relaxed); }

    // The most callers that have been inside at once: as many buffers of the
    // BLAS were then in use by our calls, and stay mapped.
    int reached() const noexcept { return reached_.load(std::memory_order_relaxed); }

    // Around fork(): the calls inside are waited for, and new ones kept out,
    // so that no thread the child has not is inside the BLAS then (it would
    // leave the BLAS's own locks held in the child, whose next call would
    // wait for them for ever); and the mutex is held across it, so that the
    // child does not inherit it held by a thread that it does not have.  The
    // child has no caller inside and no waiter, and the buffers that the
    // parent's callers held are not free for it.
    void hold() noexcept
    {
        forking_.store(true);
        while (inside_.load() > 0) pause_briefly();
        mutex_.lock();
    }
    void let_go() noexcept
    {
        forking_.store(false);
        mutex_.unlock();
    }
    void forget() noexcept
    {
        forking_.store(false);
        inside_.store(0);
        waiting_.store(0);
        reached_.store(0);
        new (&free_) Condition();  // no thread of the child waits on it
        mutex_.unlock();
    }

private:
    bool take() noexcept
    {
        int n = inside_.load();
        while (n < kBlasCallers)
            if (inside_.compare_exchange_weak(n, n + 1)) {
                int most = reached_.load(std::memory_order_relaxed);
                while (most < n + 1 && !reached_.compare_exchange_weak(most, n + 1, std::memory_order_relaxed)) {
                }
                return true;
            }
        return false;
    }

    static void pause_briefly() noexcept
    {
        const timespec lap{0, 50000};
        nanosleep(&lap, nullptr);
    }

    std::atomic<bool> forking_{false};
    std::atomic<int> inside_{0};
    std::atomic<int> waiting_{0};
    std::atomic<int> reached_{0};
    Mutex mutex_;
    Condition free_;
};

union Forever {
    constexpr Forever() noexcept : gate() {}
    ~Forever() {}
    Gate gate;
} forever;

Gate& gate = forever.gate;

void before_fork() noexcept
{
    gate.hold();
}
void after_fork_in_parent() noexcept
{
    gate.let_go();
}
void after_fork_in_child() noexcept
{
    gate.forget();
}

// With the interpreter lock held, before a run of `parts` parts: whether
// the buffers that its callers may take beyond those the BLAS has mapped for
// us can be mapped (see the top of the file); MemoryError where not.
bool check_memory(const void*, int parts) noexcept
{
    // Once in the process, before the gate is first used.
    static const bool registered = pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;
    (void)registered;
    int callers = gate.inside() + parts;
    if (callers > kBlasCallers) callers = kBlasCallers;
    const int mapped = gate.reached();
    if (callers <= mapped) return true;
    const size_t size = static_cast<size_t>(callers - mapped) * kBlasBuffer;
    void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        PyErr_NoMemory();
        return false;
    }
    munmap(memory, size);
    return true;
}

void add_products(const void* context, const Spectra& spectra, Py_ssize_t first, Py_ssize_t last,
                  double* matrix_sums) noexcept
{
    const Zherk zherk = *static_cast<const Zherk*>(context);
    auto* s = reinterpret_cast<std::complex<double>*>(const_cast<double*>(spectra.data));
    auto* sums = reinterpret_cast<std::complex<double>*>(matrix_sums);
    const Py_ssize_t channels = spectra.channels;
    char upper = 'U', conjugate = 'C';
    int n = static_cast<int>(channels), k = static_cast<int>(spectra.frames), lda = static_cast<int>(spectra.ld);
    int ldc = n;
    double one = 1.0, beta = spectra.first ? 0.0 : 1.0;
    gate.enter();
    for (Py_ssize_t j = first; j < last; ++j)
        zherk(&upper, &conjugate, &n, &k, &one, s + j * spectra.stride, &lda, &beta, sums + j * channels * channels,
              &ldc);
    gate.leave();
}

// The sums of one channel, |F|^2 of each frame added bin by bin: the
// batch's squares (real and imaginary parts, in frame order) go into eight
// running sums, added in a fixed order at the end and then to the bin's sum.
// The order depends on the feed alone, not on the thread count.  Real
// squares, as SciPy's spectrogram takes them: a bin whose |F|^2 overflows is
// infinite, where the complex product of zherk gives NaN.
void add_powers(const void*, const Spectra& spectra, Py_ssize_t first, Py_ssize_t last, double* sums) noexcept
{
    constexpr int kSums = 8;
    const Py_ssize_t values = 2 * spectra.frames;  // the frames' parts, re and im interleaved
    for (Py_ssize_t j = first; j < last; ++j) {
        const double* __restrict v = spectra.data + 2 * j * spectra.stride;
        double part[kSums] = {};
        Py_ssize_t i = 0;
        for (; i + kSums <= values; i += kSums)
            for (int q = 0; q < kSums; ++q) part[q] += v[i + q] * v[i + q];
        for (int q = 0; i < values; ++i, ++q) part[q] += v[i] * v[i];
        const double batch = ((part[0] + part[1]) + (part[2] + part[3])) + ((part[4] + part[5]) + (part[6] + part[7]));
        sums[2 * j] = spectra.first ? batch : sums[2 * j] + batch;
        sums[2 * j + 1] = 0.0;
    }
}

// The sums of one complex signal: |F|^2 of each frame's bins j and nfft - j
// as add_powers adds them.
template <bool Mirrored>
double complex_power(const double* __restrict r, const double* __restrict i, Py_ssize_t frames) noexcept
{
    constexpr int kSums = 8;
    double part[kSums] = {};
    for (Py_ssize_t k = 0; k < frames; ++k) {
        const double rr = r[2 * k], ri = r[2 * k + 1], ir = i[2 * k], ii = i[2 * k + 1];
        const double re = Mirrored ? rr - ii : rr + ii, im = Mirrored ? -ri - ir : ri - ir;
        part[k % kSums] += re * re + im * im;
    }
    return ((part[0] + part[1]) + (part[2] + part[3])) + ((part[4] + part[5]) + (part[6] + part[7]));
}

}  // namespace

Reduction matrix_reduction(const Zherk& zherk, Py_ssize_t channels, Py_ssize_t bins) noexcept
{
    Reduction r;
    r.size = static_cast<size_t>(2 * channels * channels * bins);
    r.batch = kBatch;
    const size_t frame = 2 * sizeof(double) * static_cast<size_t>(channels * bins);  // one frame's spectra
    while (r.batch < kMostBatch && frame * static_cast<size_t>(2 * r.batch) <= kFewBytes) r.batch *= 2;
    if (channels == 1) {
        r.add_bins = add_powers;
        return r;
    }
    r.add_bins = add_products;
    r.prepare = check_memory;
    r.context = &zherk;
    return r;
}

Reduction ComplexMatrix::reduction() noexcept
{
    Reduction r;
    r.size = static_cast<size_t>(2 * channels_ * channels_ * nfft_);
    r.batch = kBatch;
    r.add_bins = channels_ == 1 ? add_powers : add;
    r.prepare = prepare;
    r.context = this;
    return r;
}

bool ComplexMatrix::prepare(const void* context, int parts) noexcept
{
    // The context is the caller's own, which it gave the run to change.
    ComplexMatrix& m = *static_cast<ComplexMatrix*>(const_cast<void*>(context));
    if (m.channels_ == 1) return true;
    if (!check_memory(nullptr, parts)) return false;
    try {
        m.scratch_ = Buffer<std::complex<double>>::unset(static_cast<size_t>(parts) *
                                                         static_cast<size_t>(kBatch * m.channels_));
        m.taken_ = Buffer<int>(static_cast<size_t>(parts));
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
    return true;
}

// A part's scratch: one that no call uses, of which there is always one (a
// part makes one call at a time).
std::complex<double>* ComplexMatrix::take() noexcept
{
    const size_t parts = taken_.size();
    for (;;)
        for (size_t p = 0; p < parts; ++p)
            if (__atomic_exchange_n(&taken_[p], 1, __ATOMIC_ACQUIRE) == 0)
                return scratch_.data() + p * static_cast<size_t>(kBatch * channels_);
}

void ComplexMatrix::give_back(const std::complex<double>* scratch) noexcept
{
    const size_t p = static_cast<size_t>(scratch - scratch_.data()) / static_cast<size_t>(kBatch * channels_);
    __atomic_store_n(&taken_[p], 0, __ATOMIC_RELEASE);
}

void ComplexMatrix::add(const void* context, const Spectra& spectra, Py_ssize_t first, Py_ssize_t last,
                        double* matrix_sums) noexcept
{
    ComplexMatrix& m = *static_cast<ComplexMatrix*>(const_cast<void*>(context));
    const Py_ssize_t C = m.channels_, nfft = m.nfft_;
    const auto* s = reinterpret_cast<const std::complex<double>*>(spectra.data);
    auto* sums = reinterpret_cast<std::complex<double>*>(matrix_sums);
    std::complex<double>* a = m.take();
    char upper = 'U', conjugate = 'C';
    int n = static_cast<int>(C), ldc = n;
    double one = 1.0;
    // Bin j's matrix (or its mirror's) of frames [f, f + k) into the scratch,
    // column c the conjugates of signal c's bin, and added to `to`.
    auto update = [&](const std::complex<double>* bin, Py_ssize_t f, Py_ssize_t k, bool mirrored, double beta,
                      std::complex<double>* to) {
        for (Py_ssize_t c = 0; c < C; ++c) {
            const std::complex<double>* r = bin + 2 * c * spectra.ld + f;
            const std::complex<double>* i = r + spectra.ld;
            std::complex<double>* column = a + c * k;
            for (Py_ssize_t q = 0; q < k; ++q) {
                const double rr = r[q].real(), ri = r[q].imag(), ir = i[q].real(), ii = i[q].imag();
                column[q] = mirrored ? std::complex<double>(rr - ii, -ri - ir) : std::complex<double>(rr + ii, ri - ir);
            }
        }
        int rows = static_cast<int>(k), lda = rows;
        m.zherk_(&upper, &conjugate, &n, &rows, &one, a, &lda, &beta, to, &ldc);
    };
    gate.enter();
    for (Py_ssize_t j = first; j < last; ++j) {
        const std::complex<double>* bin = s + j * spectra.stride;
        // A batch has at most kBatch frames (the engine's batch is this
        // reduction's); more would go through the scratch in pieces.
        for (Py_ssize_t f = 0; f < spectra.frames; f += kBatch) {
            const Py_ssize_t k = spectra.frames - f < kBatch ? spectra.frames - f : kBatch;
            const double beta = spectra.first && f == 0 ? 0.0 : 1.0;
            update(bin, f, k, false, beta, sums + j * C * C);
            if (j > 0 && j < nfft - j) update(bin, f, k, true, beta, sums + (nfft - j) * C * C);
        }
    }
    gate.leave();
    m.give_back(a);
}

void ComplexMatrix::add_powers(const void* context, const Spectra& spectra, Py_ssize_t first, Py_ssize_t last,
                               double* sums) noexcept
{
    const Py_ssize_t nfft = static_cast<const ComplexMatrix*>(context)->nfft_;
    for (Py_ssize_t j = first; j < last; ++j) {
        const double* r = spectra.data + 2 * j * spectra.stride;
        const double* i = r + 2 * spectra.ld;
        const double batch = complex_power<false>(r, i, spectra.frames);
        sums[2 * j] = spectra.first ? batch : sums[2 * j] + batch;
        sums[2 * j + 1] = 0.0;
        if (j > 0 && j < nfft - j) {
            const double mirrored = complex_power<true>(r, i, spectra.frames);
            const Py_ssize_t b = nfft - j;
            sums[2 * b] = spectra.first ? mirrored : sums[2 * b] + mirrored;
            sums[2 * b + 1] = 0.0;
        }
    }
}

}  // namespace welch
