// The stages of a reduction by bins (stages.hpp).
//
// The pieces of a run are numbered in the order they are taken.  Stage s
// holds the transforms of batch s and the reductions of batch s - 1, mixed
// evenly (a reduction reads what the stage before wrote, so neither kind
// waits for the other at a stage's start); the first stage has no
// reductions, the last no transforms.  Batch b's spectra live in buffer
// b % buffers, which its transforms write once the reductions of batch
// b - buffers are done: with three buffers, two stages back.  One part alone
// takes a stage's reductions before its transforms instead, so it never
// waits and needs one buffer: the batch before is reduced before the next
// is written over it.
#include "stages.hpp"

#include "exit_gate.hpp"

#include <climits>
#include <new>

#include <sched.h>
#include <time.h>

#ifdef __linux__
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace welch {

namespace {

// Buffers of spectra: with three, a transform waits only for reductions
// taken a whole stage before it (with two, it waits for the stage before's;
// the many-channel rows of scripts/bench.sh --welch tell them apart).
constexpr Py_ssize_t kBuffers = 3;
// A range's sums are at most this large (a bin's matrix of C x C complex
// values each), so that they and the batch's spectra of the range's bins
// stay in a core's own cache while it adds them...
constexpr size_t kRangeBytes = size_t(1) << 17;
// ... and there are at least this many ranges a part, so that each batch's
// reductions spread over every thread.
constexpr Py_ssize_t kRangesPerPart = 4;
// The longest a waiting part sleeps before it looks again (nanoseconds).
constexpr long kNap = 1000000;
// Pauses a waiting part spins before it sleeps.
constexpr int kSpins = 256;
// `wanted` of a counter that no part sleeps on.
constexpr Py_ssize_t kNoneWanted = PY_SSIZE_T_MAX;

inline void relax() noexcept
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace

Stages::Stages(Task& task, const Variant& variant, int threads, double* sums)
    : task_(task), variant_(variant), sums_(sums)
{
    const Py_ssize_t lanes = variant.lanes, channels = task.channel_count, bins = task.bins;
    const Py_ssize_t frames = task.frames_run.frames;
    batch_ = task.reduction.batch;  // a multiple of the vector width (run_engine)
    // A feed of fewer frames is one batch of them, rounded up to the vector
    // width: the same batch as before, in a buffer of its size.  A stream
    // fed a few frames at a time (C = 32, NFT 4096, 10^6 samples in feeds of
    // 10^4, workers=-1) would otherwise set up three buffers of 32 frames,
    // 100 MiB of fresh pages, on every feed.
    if (frames < batch_) batch_ = (frames + lanes - 1) / lanes * lanes;
    batches_ = (frames + batch_ - 1) / batch_;
    groups_ = batch_ / lanes;
    transforms_ = groups_ * channels;
    const Py_ssize_t pieces = (batches_ + 1) * transforms_;
    parts_ = threads < 1 ? 1 : threads;
    if (parts_ > pieces) parts_ = static_cast<int>(pieces);
    const size_t matrix = static_cast<size_t>(channels * channels) * 2 * sizeof(double);
    range_bins_ = static_cast<Py_ssize_t>(kRangeBytes / matrix);
    const Py_ssize_t spread = (bins + kRangesPerPart * parts_ - 1) / (kRangesPerPart * parts_);
    if (range_bins_ > spread) range_bins_ = spread;
    if (range_bins_ < 1) range_bins_ = 1;
    ranges_ = (bins + range_bins_ - 1) / range_bins_;
    // Channel after channel, bin after bin: a transform writes a cache line
    // (its frames) of each bin, a row of lines a batch apart, and a range's
    // reduction reads a few consecutive bins of each channel.  (Bin after
    // bin, channel after channel would put a transform's lines 16 KiB apart
    // at C = 32, all in the same few sets of every cache.)  BLAS takes the
    // distance between channels, a batch of every bin, as an int.
    if (bins > INT_MAX / batch_) throw std::bad_alloc();
    slot_size_ = 2 * static_cast<size_t>(bins * channels * batch_);
    // One part reuses one buffer while it is in cache, which is faster than
    // going through two (scripts/bench.sh --welch, WelchMatrix at workers=1) and takes a buffer
    // less of memory.
    buffers_ = parts_ > 1 ? kBuffers : 1;
    if (buffers_ > batches_) buffers_ = batches_;  // none is reused: nothing waits for a buffer
    slots_ = Buffer<double>::unset(static_cast<size_t>(buffers_) * slot_size_ + kAlign / sizeof(double));
    base_ = aligned(slots_.data());  // each group's values of a bin are a cache line
    per_part_ = static_cast<size_t>(task.frames_run.points() * lanes) + kAlign / sizeof(double);
    scratch_ = Buffer<double>::unset(per_part_ * static_cast<size_t>(parts_));
    counters_ = Buffer<Py_ssize_t>(static_cast<size_t>(2 * buffers_ + ranges_));
    ticks_ = Buffer<unsigned>(counters_.size());
    wanted_ = Buffer<Py_ssize_t>(counters_.size(), kNoneWanted);
}

Job Stages::job(const Poll& poll) noexcept
{
    poll_ = poll;
    return Job{run_part, stop_parts, this};
}

double* Stages::slot_of(Py_ssize_t batch) noexcept
{
    return base_ + static_cast<size_t>(batch % buffers_) * slot_size_;
}

// Waits until *counter reaches value; false once the run is stopped.  The
// piece waited for runs on a thread that has started; it takes microseconds
// (a transform, a range's products), so a short spin comes first; then the
// thread sleeps on the counter's own tick until the counter reaches the
// least value that a sleeper on it waits for (advanced), so that a part
// that waits takes no core from others on the machine, and is not woken by
// every step of a counter that it waits to see complete (the transforms of
// a batch, which its reductions wait for all of).  The sleep also ends after
// kNap, where it looks for a stop.
//
// The waiter writes its value to `wanted` before it looks at the counter
// again, and the thread that moves the counter moves it before it looks at
// `wanted` (all sequentially consistent): so either the waiter sees the new
// count, or the mover sees the value waited for and wakes it.  The mover
// that wakes clears `wanted` and then moves the tick, which the sleepers
// read before they wrote their values: a value written meanwhile is lost
// with the clearing, but its sleeper wakes at once (its tick moved) and
// writes it again.
bool Stages::wait_for(Py_ssize_t* counter, Py_ssize_t value) noexcept
{
    const size_t k = static_cast<size_t>(counter - counters_.data());
    for (int spins = 0;; ++spins) {
        if (__atomic_load_n(counter, __ATOMIC_ACQUIRE) >= value) return true;
        if (task_.stop.load(std::memory_order_relaxed)) return false;
        if (spins < kSpins) {
            relax();
            continue;
        }
        const unsigned seen = __atomic_load_n(&ticks_[k], __ATOMIC_SEQ_CST);
        Py_ssize_t least = __atomic_load_n(&wanted_[k], __ATOMIC_SEQ_CST);
        while (value < least &&
               !__atomic_compare_exchange_n(&wanted_[k], &least, value, true, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
        }
        if (__atomic_load_n(counter, __ATOMIC_SEQ_CST) >= value) return true;
        if (task_.stop.load(std::memory_order_relaxed)) return false;
        sleep_unless_changed(&ticks_[k], seen);
    }
}

void Stages::sleep_unless_changed(unsigned* tick, unsigned seen) noexcept
{
#ifdef __linux__
    timespec nap{0, kNap};
    syscall(SYS_futex, tick, FUTEX_WAIT_PRIVATE, seen, &nap, nullptr, 0);
#else
    (void)tick;
    (void)seen;
    sched_yield();
#endif
}

// Counter k of counters_ has moved to `now` (sequentially consistent):
// wakes its sleepers if one of them waits for that much.
void Stages::advanced(size_t k, Py_ssize_t now) noexcept
{
    if (__atomic_load_n(&wanted_[k], __ATOMIC_SEQ_CST) > now) return;
    __atomic_store_n(&wanted_[k], kNoneWanted, __ATOMIC_SEQ_CST);
    wake(k);
}

void Stages::wake(size_t k) noexcept
{
    __atomic_add_fetch(&ticks_[k], 1u, __ATOMIC_SEQ_CST);
#ifdef __linux__
    syscall(SYS_futex, &ticks_[k], FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
#endif
}

void Stages::moved(Py_ssize_t* counter, Py_ssize_t now) noexcept
{
    advanced(static_cast<size_t>(counter - counters_.data()), now);
}

// Transform `piece` of batch b: channel piece / groups, the piece % groups'th
// group of the batch's frames.
bool Stages::transform(Py_ssize_t b, Py_ssize_t piece, double* frame) noexcept
{
    if (!wait_for(reduced(b), ranges_ * (b / buffers_))) return false;
    const Py_ssize_t c = piece / groups_, group = piece % groups_;
    const Py_ssize_t lanes = variant_.lanes;
    const Py_ssize_t g = b * batch_ + group * lanes;
    const Py_ssize_t left = task_.frames_run.frames - g;
    if (left > 0) {
        const int count = static_cast<int>(left < lanes ? left : lanes);
        double* out = slot_of(b) + 2 * (c * task_.bins * batch_ + group * lanes);
        if (!variant_.transform_conjugate(task_, c, g, count, frame, out, batch_)) return false;
    }
    moved(transformed(b), __atomic_add_fetch(transformed(b), 1, __ATOMIC_SEQ_CST));
    return true;
}

// The products of batch b over range r's bins.
bool Stages::reduce(Py_ssize_t b, Py_ssize_t r) noexcept
{
    if (!wait_for(transformed(b), transforms_ * (b / buffers_ + 1))) return false;
    if (!wait_for(done(r), b)) return false;
    const Py_ssize_t first = r * range_bins_;
    const Py_ssize_t last = first + range_bins_ < task_.bins ? first + range_bins_ : task_.bins;
    const Py_ssize_t left = task_.frames_run.frames - b * batch_;
    const Reduction& red = task_.reduction;
    const Spectra spectra{slot_of(b), left < batch_ ? left : batch_, task_.channel_count, task_.bins * batch_, batch_,
                          b == 0};
    {
        const LibraryCall call;  // the products are BLAS's (exit_gate.hpp)
        red.add_bins(red.context, spectra, first, last, sums_);
    }
    __atomic_store_n(done(r), b + 1, __ATOMIC_SEQ_CST);
    moved(done(r), b + 1);
    moved(reduced(b), __atomic_add_fetch(reduced(b), 1, __ATOMIC_SEQ_CST));
    return true;
}

void Stages::run_part(const void* context, int part)
{
    Stages& st = *static_cast<Stages*>(const_cast<void*>(context));
    Task& task = st.task_;
    double* frame = aligned(st.scratch_.data() + static_cast<size_t>(part) * st.per_part_);
    const Poll* poll = part == 0 ? &st.poll_ : nullptr;
    const Py_ssize_t stage = st.transforms_ + st.ranges_;
    const Py_ssize_t pieces = (st.batches_ + 1) * stage;
    // Of a stage's first n pieces, this many are reductions: spread evenly
    // among the transforms, or all first for one part.
    const bool alone = st.parts_ == 1;
    auto reductions_in = [&](Py_ssize_t n) {
        return alone ? (n < st.ranges_ ? n : st.ranges_) : n * st.ranges_ / stage;
    };
    // The poll comes between pieces, so that no piece another part waits
    // for is held while the lock is taken back.
    while (task.going_on(poll)) {
        const Py_ssize_t i = st.next_.fetch_add(1);
        if (i >= pieces) return;
        const Py_ssize_t s = i / stage, q = i % stage;
        const Py_ssize_t reductions = reductions_in(q + 1);
        const bool is_reduction = reductions > reductions_in(q);
        bool ok = true;
        if (is_reduction) {
            if (s > 0) ok = st.reduce(s - 1, reductions - 1);
        } else if (s < st.batches_) {
            ok = st.transform(s, q - reductions, frame);
        }
        if (!ok) return;
    }
}

void Stages::stop_parts(const void* context) noexcept
{
    Stages& st = *static_cast<Stages*>(const_cast<void*>(context));
    st.task_.stop.store(true);
    for (size_t k = 0; k < st.counters_.size(); ++k) st.wake(k);  // the parts asleep in wait_for see the stop at once
}

}  // namespace welch
