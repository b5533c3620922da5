// The feed engine (engine.hpp): takes the vector width (tuning.hpp), cuts the frames
// into chunks, hands them to the pool once and adds the chunks' sums in
// order.
//
// A run:
//   1. with the lock held: the transform's plan, every thread's scratch
//      memory and one set of partial sums per chunk (a reduction by bins
//      runs in stages instead: stages.hpp);
//   2. with the lock released: each part (the calling thread's and the pool
//      threads') takes the next chunk until none is left; the calling
//      thread takes the lock back for a moment now and then to see whether
//      Ctrl-C came, and stops every part when it did (engine.hpp: signals);
//   3. with the lock held again: the partial sums added into `sums` in
//      chunk order.
//
// Memory.  The engine's own memory (the plan object, scratch, partial sums,
// the stages' buffers: Buffer, buffer.hpp) comes from PyMem_RawMalloc, so
// tracemalloc counts it and the interpreter's allocation-failure hooks can
// fail it.  The transform library allocates for itself, outside the
// interpreter's allocator, so neither sees those: the plan's tables with
// operator new (std::vector and new inside the plan's constructor, run here
// with the lock held), and the scratch array of every transform with the C
// library's aligned_alloc, inside each transform, on whichever thread runs
// it with the lock released.  Where either fails it throws std::bad_alloc,
// which refuses the run with MemoryError (make_plan, transform_group;
// tests/test_transform_errors.py fails aligned_alloc to check it).
#include "frame_loops.hpp"

#include "buffer.hpp"
#include "pool.hpp"
#include "stages.hpp"
#include "tuning.hpp"

#include "common/error.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include <time.h>

namespace welch {

namespace {

// The frames are cut into this many chunks whatever the thread count, so
// that the sums, added chunk by chunk in order, have the same bits for any
// `workers`; enough that a thread slowed down by others on the machine does
// not hold up the end.  The chunks' partial sums take at most kPartialBytes
// (fewer chunks for larger sums).
constexpr Py_ssize_t kChunks = 64;
constexpr size_t kPartialBytes = size_t(64) << 20;

// The calling thread looks at the clock after about this many samples, and
// looks for Ctrl-C when kPollSeconds have passed since it last did:
// taking the lock back can wait for another Python thread's switch interval
// (5 ms), so it is done seldom enough to cost little and often enough for
// Ctrl-C to stop a feed within about kPollSeconds (50 ms) of the press.
constexpr Py_ssize_t kPollSamples = 1 << 18;
constexpr double kPollSeconds = 0.05;

double now() noexcept
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// TARVEX_WELCH_UNFUSED=1 runs Welch's pair reduction as any other
// reduction, through unpacked spectra: the tests check the general path
// with it, and the benchmark measures what the fused one saves.
bool unfused() noexcept
{
    static const char* const asked = std::getenv("TARVEX_WELCH_UNFUSED");
    return asked && std::strcmp(asked, "1") == 0;
}

// The vector width of transforms of nft points: measured once per length
// in the process, or forced (tuning.hpp).
const Variant& variant_for(Py_ssize_t nft) noexcept
{
    return tuned_variant(nft);
}

struct Polling {
    PyThreadState* state;  // the calling thread's, while the lock is released
    Py_ssize_t samples_per_call;
    bool hear_ctrl_c;
    Py_ssize_t since = 0;
    double last = now();
    bool interrupted = false;
};

bool poll_due(void* context)
{
    Polling& p = *static_cast<Polling*>(context);
    if (!p.hear_ctrl_c) return true;
    p.since += p.samples_per_call;
    if (p.since < kPollSamples) return true;
    p.since = 0;
    const double t = now();
    if (t - p.last < kPollSeconds) return true;
    p.last = t;
    // Only the flag: no handler may run while the inputs are read
    // (engine.hpp: signals).  It needs the thread's state attached.
    PyEval_RestoreThread(p.state);
    const bool interrupted = PyOS_InterruptOccurred() != 0;
    p.state = PyEval_SaveThread();
    if (interrupted) p.interrupted = true;
    return !interrupted;
}

// A transform's exception other than std::bad_alloc, passed on with its
// text to run_engine's handler.
class LibraryError : public std::exception {
public:
    explicit LibraryError(const TransformFailure& failure) noexcept { std::memcpy(text_, failure.text, sizeof text_); }
    const char* what() const noexcept override { return text_; }

private:
    char text_[sizeof(TransformFailure::text)] = {};
};

// Runs the job's parts with the interpreter lock released; Failed with
// RuntimeError in a child that the process forked into while the pool's
// threads ran parts (it has not those threads: pool.hpp); throws what a
// transform threw (std::bad_alloc, or a LibraryError with its text).
RunEnd run_unlocked(Polling& polling, int parts, const Job& job, const Task& task)
{
    polling.state = PyEval_SaveThread();
    const bool whole = run_parts(parts, job);
    PyEval_RestoreThread(polling.state);
    if (polling.interrupted) return RunEnd::Interrupted;
    if (!whole) {
        PyErr_SetString(PyExc_RuntimeError, "the process forked while the feed ran on other threads as well: "
                                            "this child has not those threads, and the feed was stopped");
        return RunEnd::Failed;
    }
    if (task.failed.load()) {
        if (task.failure.out_of_memory) throw std::bad_alloc();
        throw LibraryError(task.failure);
    }
    return RunEnd::Done;
}

struct Run {
    Task* task;
    const Variant* variant;
    double* scratch;
    size_t per_thread;
    Poll poll;
};

void run_part(const void* context, int part)
{
    const Run& run = *static_cast<const Run*>(context);
    Task& task = *run.task;
    double* mine = run.scratch + static_cast<size_t>(part) * run.per_thread;
    const Poll* poll = part == 0 ? &run.poll : nullptr;
    for (;;) {
        if (task.stop.load(std::memory_order_relaxed)) return;
        const Py_ssize_t i = task.next.fetch_add(1);
        if (i >= task.chunks) return;
        if (!run.variant->run_chunk(task, i, mine, poll)) return;
    }
}

// Makes every part stop at its next group of frames.
void stop_parts(const void* context) noexcept
{
    static_cast<const Run*>(context)->task->stop.store(true);
}

// Owns a plan of the variant; throws what the library throws.
class PlanOwner {
public:
    PlanOwner(const Variant& v, Py_ssize_t nft) : variant_(v), plan_(v.make_plan(nft)) {}
    ~PlanOwner() { variant_.free_plan(plan_); }
    PlanOwner(const PlanOwner&) = delete;
    PlanOwner& operator=(const PlanOwner&) = delete;
    const void* get() const noexcept { return plan_; }

private:
    const Variant& variant_;
    const void* plan_;
};

}  // namespace

bool Task::going_on(const Poll* poll)
{
    if (stop.load(std::memory_order_relaxed)) return false;
    if (poll && !poll->due(poll->context)) {
        stop.store(true);
        return false;
    }
    return true;
}

void Task::transform_failed(const char* text) noexcept
{
    bool unclaimed = false;
    if (failure.claimed.compare_exchange_strong(unclaimed, true) && text) {
        failure.out_of_memory = false;
        std::strncpy(failure.text, text, sizeof failure.text - 1);
    }
    failed.store(true);
    stop.store(true);
}

namespace {

// TARVEX_WELCH_PRODUCTS=1 runs Welch's pair as the products reduction of
// its three products (the same layout of sums): the tests run Welch's
// checks through that path with it.
bool through_products() noexcept
{
    static const char* const asked = std::getenv("TARVEX_WELCH_PRODUCTS");
    return asked && std::strcmp(asked, "1") == 0;
}

}  // namespace

Reduction pair_reduction(Py_ssize_t nft) noexcept
{
    if (through_products()) {
        static const Signal signals[2] = {{0, -1}, {1, -1}};
        static const Product list[3] = {{0, 0}, {1, 1}, {0, 1}};
        static const Products pair{signals, 2, list, 3, false, nullptr};
        return products_reduction(pair, nft);
    }
    const Variant& variant = variant_for(nft);
    Reduction r;
    r.size = static_cast<size_t>(4 * (nft / 2 + 1));
    r.batch = variant.lanes;
    r.add = variant.pair_add;
    r.context = nullptr;
    return r;
}

Reduction products_reduction(const Products& products, Py_ssize_t nfft) noexcept
{
    Reduction r;
    r.size = products.size(nfft);
    r.batch = variant_for(nfft).lanes;
    r.products = &products;
    return r;
}

double sample_of(const Source& s, Py_ssize_t i) noexcept
{
    double out = 0.0;
    const char* p = s.data + i * s.stride;
    unsigned char bytes[sizeof(long double) > 8 ? sizeof(long double) : 8];
    size_t size = 8;
    switch (s.element) {
    case Element::Bool:
    case Element::Int8:
    case Element::UInt8: size = 1; break;
    case Element::Int16:
    case Element::UInt16:
    case Element::Float16: size = 2; break;
    case Element::Int32:
    case Element::UInt32:
    case Element::Float32: size = 4; break;
    case Element::LongDouble: size = sizeof(long double); break;
    default: size = 8; break;
    }
    for (size_t b = 0; b < size; ++b) bytes[b] = static_cast<unsigned char>(p[s.swapped ? size - 1 - b : b]);
    switch (s.element) {
    case Element::Bool: out = bytes[0] != 0 ? 1.0 : 0.0; break;
#define ENGINE_AS(kind, type) \
    case Element::kind: { \
        type v; \
        std::memcpy(&v, bytes, sizeof v); \
        out = static_cast<double>(v); \
        break; \
    }
        ENGINE_AS(Int8, signed char)
        ENGINE_AS(Int16, short)
        ENGINE_AS(Int32, int)
        ENGINE_AS(Int64, long long)
        ENGINE_AS(UInt8, unsigned char)
        ENGINE_AS(UInt16, unsigned short)
        ENGINE_AS(UInt32, unsigned int)
        ENGINE_AS(UInt64, unsigned long long)
        ENGINE_AS(Float32, float)
        ENGINE_AS(Float64, double)
        ENGINE_AS(LongDouble, long double)
#undef ENGINE_AS
    case Element::Float16: {
        unsigned short v;
        std::memcpy(&v, bytes, sizeof v);
        out = half_value(v);
        break;
    }
    }
    return out;
}

namespace {

// A part's slots of spectra (one channel's group of frames each, unpacked)
// take about this much: the products reduction cuts its products into
// blocks whose channels fit.
constexpr size_t kSlotBytes = size_t(4) << 20;

// The products reduction's blocks (frame_loops.hpp: Task), made with the
// lock held.  Products that share channels go in one block (the pairs of
// many channels with one, the powers of those channels beside them), as far
// as their channels fit a part's slots; a product that shares none with
// another is a block of its own, so that powers alone go one channel at a
// time through a part's cache.  Blocks hold products in any order: each
// product's sums have their own place in a set (offsets).
struct Blocks {
    Buffer<Py_ssize_t> order, block_products, block_slots, slot_channel, product_slots;
    Buffer<size_t> offsets;
    Py_ssize_t blocks = 0, most_slots = 0;

    Blocks() noexcept = default;
    Blocks(const Products& pr, Py_ssize_t channel_count, Py_ssize_t bins, Py_ssize_t lanes, Py_ssize_t nfft)
    {
        const Py_ssize_t count = pr.product_count;
        const size_t n = static_cast<size_t>(count);
        order = Buffer<Py_ssize_t>(n);
        block_products = Buffer<Py_ssize_t>(n + 1);
        block_slots = Buffer<Py_ssize_t>(n + 1);
        slot_channel = Buffer<Py_ssize_t>(4 * n);
        product_slots = Buffer<Py_ssize_t>(4 * n);
        offsets = Buffer<size_t>(n);
        auto wanted = [&](Py_ssize_t p, int q) {
            const Signal& s = pr.signals[q < 2 ? pr.products[p].a : pr.products[p].b];
            return q % 2 == 0 ? s.re : s.im;
        };
        // 1. The channels that products join, as sets (union by index).
        Buffer<Py_ssize_t> parent(static_cast<size_t>(channel_count));
        for (Py_ssize_t c = 0; c < channel_count; ++c) parent[c] = c;
        auto root = [&](Py_ssize_t c) {
            while (parent[c] != c) c = parent[c] = parent[parent[c]];
            return c;
        };
        for (Py_ssize_t p = 0; p < count; ++p)
            for (int q = 1; q < 4; ++q)
                if (wanted(p, q) >= 0) {
                    const Py_ssize_t u = root(wanted(p, 0)), v = root(wanted(p, q));
                    if (u != v) parent[u < v ? v : u] = u < v ? u : v;
                }
        // 2. The products set by set, by their least channel within a set.
        Buffer<Py_ssize_t> set_of(n), least(n);
        for (Py_ssize_t p = 0; p < count; ++p) {
            order[p] = p;
            set_of[p] = root(wanted(p, 0));
            least[p] = wanted(p, 0);
            for (int q = 1; q < 4; ++q)
                if (wanted(p, q) >= 0 && wanted(p, q) < least[p]) least[p] = wanted(p, q);
        }
        std::sort(order.data(), order.data() + count, [&](Py_ssize_t i, Py_ssize_t j) {
            if (set_of[i] != set_of[j]) return set_of[i] < set_of[j];
            if (least[i] != least[j]) return least[i] < least[j];
            return i < j;
        });
        // 3. Blocks, in that order.
        Py_ssize_t cap = static_cast<Py_ssize_t>(kSlotBytes / (2 * sizeof(double) * static_cast<size_t>(bins * lanes)));
        if (cap < 4) cap = 4;  // the channels of one product
        Buffer<Py_ssize_t> slot_of(static_cast<size_t>(channel_count), -1);
        Py_ssize_t slots = 0, block_start = 0;  // slots so far; the open block's first slot
        auto close = [&](Py_ssize_t i) {
            block_products[blocks + 1] = i;
            block_slots[blocks + 1] = slots;
            if (slots - block_start > most_slots) most_slots = slots - block_start;
            for (Py_ssize_t t = block_start; t < slots; ++t) slot_of[slot_channel[t]] = -1;
            block_start = slots;
            ++blocks;
        };
        for (Py_ssize_t i = 0; i < count; ++i) {
            const Py_ssize_t p = order[i];
            Py_ssize_t fresh = 0;
            for (int q = 0; q < 4; ++q) {
                const Py_ssize_t c = wanted(p, q);
                bool counted = c < 0 || slot_of[c] >= 0;
                for (int r = 0; r < q && !counted; ++r) counted = wanted(p, r) == c;
                if (!counted) ++fresh;
            }
            if (i > block_products[blocks] && (set_of[p] != set_of[order[i - 1]] || slots - block_start + fresh > cap))
                close(i);
            for (int q = 0; q < 4; ++q) {
                const Py_ssize_t c = wanted(p, q);
                if (c >= 0 && slot_of[c] < 0) {
                    slot_of[c] = slots - block_start;
                    slot_channel[slots++] = c;
                }
                product_slots[4 * p + q] = c < 0 ? -1 : slot_of[c];
            }
        }
        if (count > 0) close(count);
        size_t offset = 0;
        for (Py_ssize_t p = 0; p < count; ++p) {
            offsets[p] = offset;
            offset += pr.width(p, nfft);
        }
    }
};

// A part's scratch holds every channel's samples of a group where they
// take at most this many doubles.
constexpr Py_ssize_t kMostRows = Py_ssize_t(1) << 20;

// The span of a group (frame_loops.hpp: Task::row_span) where the products
// reduction copies every channel's samples of a group out row by row: where
// the channels are strided float64 (the columns of a recording stored
// sample after sample), and they fit.  Else 0.
Py_ssize_t row_span(const FrameRun& f, const Channel* channels, Py_ssize_t count, Py_ssize_t lanes) noexcept
{
    if (f.nstep > kMostRows || f.nft > kMostRows) return 0;
    const Py_ssize_t span = (lanes - 1) * f.nstep + f.nft;
    if (span > kMostRows / count) return 0;
    for (Py_ssize_t c = 0; c < count; ++c) {
        const Source& s = channels[c].source;
        const Py_ssize_t size = static_cast<Py_ssize_t>(sizeof(double));
        if (s.element != Element::Float64 || s.swapped || s.stride == size || s.stride % size != 0 ||
            reinterpret_cast<std::uintptr_t>(s.data) % alignof(double) != 0)
            return 0;
    }
    return span;
}

// Whether a frame of the run holds a sample that is not finite (only the
// samples of frames count: SciPy fits its line to frames only).
bool frame_not_finite(const FrameRun& f, const Channel* channels, Py_ssize_t channel_count) noexcept
{
    for (Py_ssize_t c = 0; c < channel_count; ++c) {
        const Channel& channel = channels[c];
        Py_ssize_t read = f.first;  // the samples before it are read (frames overlap)
        for (Py_ssize_t k = 0; k < f.frames; ++k) {
            const Py_ssize_t start = f.first + k * f.nstep;
            for (Py_ssize_t s = start > read ? start : read; s < start + f.nft; ++s) {
                const double v = s < channel.pending_length ? channel.pending[s]
                                                            : sample_of(channel.source, s - channel.pending_length);
                if (!std::isfinite(v)) return true;
            }
            read = start + f.nft;
        }
    }
    return false;
}

// After a run whose linear detrend met sums that are not finite: SciPy's
// error where a frame holds an infinity or a NaN (finite samples whose sums
// overflowed leave the run as it is).
bool check_fit(const Task& task)
{
    if (!task.unfit.load() || !frame_not_finite(task.frames_run, task.channels, task.channel_count)) return true;
    PyErr_SetString(PyExc_ValueError, "array must not contain infs or NaNs");
    return false;
}

}  // namespace

RunEnd run_engine(const FrameRun& frames_run, const Channel* channels, Py_ssize_t channel_count, int threads,
                  const Reduction& reduction, double* sums, bool hear_ctrl_c)
{
    if (frames_run.frames <= 0) return RunEnd::Done;
    const Py_ssize_t points = frames_run.points();
    const Variant& variant = variant_for(points);
    try {
        // 1. Everything the threads use, with the lock held.
        Task task;
        task.frames_run = frames_run;
        task.channels = channels;
        task.channel_count = channel_count;
        task.bins = points / 2 + 1;
        task.reduction = reduction;
        PlanOwner plan(variant, points);
        task.plan = plan.get();
        const Py_ssize_t lanes = variant.lanes;
        if (task.reduction.batch < lanes) task.reduction.batch = lanes;
        task.reduction.batch = (task.reduction.batch + lanes - 1) / lanes * lanes;
        if (reduction.add_bins) {
            Stages stages(task, variant, threads, sums);
            if (reduction.prepare && !reduction.prepare(reduction.context, stages.parts())) return RunEnd::Failed;
            Polling polling{nullptr, static_cast<Py_ssize_t>(lanes) * frames_run.nft, hear_ctrl_c};
            const RunEnd end = run_unlocked(polling, stages.parts(), stages.job(Poll{poll_due, &polling}), task);
            return end == RunEnd::Done && !check_fit(task) ? RunEnd::Failed : end;
        }
        task.unit = lanes;
        const Py_ssize_t units = (frames_run.frames + lanes - 1) / lanes;
        task.pair = reduction.add == variant.pair_add && channel_count == 2 && !unfused();
        const Products* products = reduction.products;
        Blocks blocks = products ? Blocks(*products, channel_count, task.bins, lanes, points) : Blocks();
        if (products) {
            task.products = products;
            task.blocks = blocks.blocks;
            task.product_order = blocks.order.data();
            task.block_products = blocks.block_products.data();
            task.block_slots = blocks.block_slots.data();
            task.slot_channel = blocks.slot_channel.data();
            task.product_slots = blocks.product_slots.data();
            task.offsets = blocks.offsets.data();
            task.most_slots = blocks.most_slots;
        }
        if (products) task.row_span = row_span(frames_run, channels, channel_count, lanes);
        const bool stored = products && products->store;  // each frame to its place: no partial sums
        Py_ssize_t chunks = kChunks;
        const size_t fit = stored ? kChunks : kPartialBytes / (sizeof(double) * (reduction.size ? reduction.size : 1));
        if (static_cast<size_t>(chunks) > fit) chunks = static_cast<Py_ssize_t>(fit);
        if (chunks > units) chunks = units;
        task.chunks = chunks < 1 ? 1 : chunks;
        // Each chunk writes all of its partial sums, each part its scratch before
        // reading it, so their pages are first touched by the threads that use
        // them, in parallel.
        auto partials = Buffer<double>::unset(stored ? 0 : static_cast<size_t>(task.chunks) * reduction.size);
        task.partials = partials.data();
        int parts = threads;
        if (parts > task.chunks) parts = static_cast<int>(task.chunks);
        if (parts < 1) parts = 1;
        const size_t per = variant.scratch(task);
        auto scratch = Buffer<double>::unset(per * static_cast<size_t>(parts));
        if (reduction.prepare && !reduction.prepare(reduction.context, parts)) return RunEnd::Failed;

        // 2. The chunks, with the lock released.
        Polling polling{nullptr, static_cast<Py_ssize_t>(lanes) * channel_count * frames_run.nft, hear_ctrl_c};
        Run run{&task, &variant, scratch.data(), per, Poll{poll_due, &polling}};
        const RunEnd end = run_unlocked(polling, parts, Job{run_part, stop_parts, &run}, task);
        if (end != RunEnd::Done) return end;
        if (!check_fit(task)) return RunEnd::Failed;

        // 3. The partial sums, in chunk order.
        for (Py_ssize_t i = 0; i < task.chunks && !stored; ++i) {
            const double* p = partials.data() + static_cast<size_t>(i) * reduction.size;
            for (size_t j = 0; j < reduction.size; ++j) sums[j] += p[j];
        }
        return RunEnd::Done;
    } catch (const std::exception& error) {
        common::set_library_error(error);
        return RunEnd::Failed;
    }
}

}  // namespace welch
