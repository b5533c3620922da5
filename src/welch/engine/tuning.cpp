// The vector width by measurement (tuning.hpp).
//
// Which width of the frame loops runs fastest depends on the processor, not
// only on which widths it has: a rule by length, measured on one machine,
// chose the slower width on another of the same kind.  So no rule is kept:
// the first time a length is asked for, each width this machine has runs the
// fused pair's loop (the engine's own run_chunk: gathering contiguous
// float64 frames at 50 % overlap, the constant detrend, a window, the
// transform and the products) on a few frames of synthetic samples that stay
// in cache, once untimed and then kRounds times, the widths in turn within a
// round; each width counts its fastest round (the slower ones met other work
// on the machine), and the fastest width is kept for that length.  Lengths above kLongestTimed take
// the width of kLongestTimed, whose frames still fit a cache.
//
// The choices are kept in a fixed table of slots, one 64-bit word each (a
// length and its width), each written once by compare-and-swap and never
// cleared.  No lock: threads that ask for a new length at once each measure,
// the first to write its slot wins and the others take its choice; and a
// child of fork() inherits the table as it stands, with no lock held by a
// thread it has not (a measurement that the fork cut short was never
// written, so the child measures that length itself on first asking).  So a
// length keeps its width for the life of the process and of its children:
// a reduction made for a length (pair_reduction, which holds its width's
// pair_add) and the run that uses it agree.  Past kSlots lengths, the lengths
// not in the table take the widest width, unmeasured.
//
// TARVEX_WELCH_VARIANT=baseline (or avx2, avx512) runs that width at every
// length: the tests compare the widths this way, and a user pins the last
// bits of the results with it (each width adds in its own order).  A width
// this machine has not, or a name that is none, is refused with one line on
// stderr, and the widest it has runs at every length instead.
// TARVEX_WELCH_TRACE=1 writes each length's choice to stderr once, with the
// times measured.
#include "tuning.hpp"

#include "buffer.hpp"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <time.h>

namespace welch {

namespace {

constexpr int kRounds = 3;
// Each timing transforms about this many points of each channel (long
// enough for the clock, short enough that a choice costs little at any
// length), in at least kLeastFrames frames (one group of the widest width)
// and at most kMostFrames.
constexpr Py_ssize_t kTimedPoints = 32768;
constexpr Py_ssize_t kLeastFrames = 8;
constexpr Py_ssize_t kMostFrames = 32;
constexpr Py_ssize_t kLongestTimed = 8192;
constexpr int kSlots = 256;
constexpr int kMostWidths = 3;

double now() noexcept
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

bool has(const char* feature) noexcept
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    if (std::strcmp(feature, "avx512") == 0) return __builtin_cpu_supports("avx512f");
    if (std::strcmp(feature, "avx2") == 0) return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#endif
    return std::strcmp(feature, "baseline") == 0;
}

bool traced() noexcept
{
    static const char* const asked = std::getenv("TARVEX_WELCH_TRACE");
    return asked && std::strcmp(asked, "1") == 0;
}

struct Widths {
    const Variant* all[kMostWidths];  // this machine's, widest first
    int count;
    const Variant* forced;  // by TARVEX_WELCH_VARIANT
};

Widths widths_here() noexcept
{
    const Variant* built[] = {
#if defined(__x86_64__)
        &engine_avx512::variant,
        &engine_avx2::variant,
#endif
        &engine_baseline::variant,
    };
    Widths w{{}, 0, nullptr};
    for (const Variant* v : built)
        if (has(v->name) && w.count < kMostWidths) w.all[w.count++] = v;
    if (w.count == 0) w.all[w.count++] = &engine_baseline::variant;
    const char* asked = std::getenv("TARVEX_WELCH_VARIANT");
    if (!asked || !*asked) return w;
    for (int i = 0; i < w.count; ++i)
        if (std::strcmp(asked, w.all[i]->name) == 0) w.forced = w.all[i];
    if (!w.forced) {
        char names[64] = "";
        for (int i = w.count - 1; i >= 0; --i) {
            std::strncat(names, w.all[i]->name, sizeof names - std::strlen(names) - 1);
            if (i > 0) std::strncat(names, ", ", sizeof names - std::strlen(names) - 1);
        }
        w.forced = w.all[0];
        std::fprintf(stderr,
                     "tarvex_welch: TARVEX_WELCH_VARIANT=%.40s is not a width this machine runs (it runs %s): "
                     "%s runs at every length\n",
                     asked, names, w.forced->name);
    } else if (traced()) {
        std::fprintf(stderr, "tarvex_welch: TARVEX_WELCH_VARIANT=%s: %s runs at every length\n", asked, w.forced->name);
    }
    return w;
}

const Widths& widths() noexcept
{
    static const Widths w = widths_here();
    return w;
}

// One length's synthetic samples (both channels read the same), window and
// sums, set up once for every width's timing.
struct Bench {
    Bench(Py_ssize_t points, Py_ssize_t frames)
        : samples((frames - 1) * (points / 2 > 0 ? points / 2 : 1) + points), window(points),
          partials(4 * static_cast<size_t>(points / 2 + 1))
    {
        const Py_ssize_t step = points / 2 > 0 ? points / 2 : 1;
        frames_run.nft = points;
        frames_run.nfft = points;
        frames_run.nstep = step;
        frames_run.window = window.data();
        frames_run.detrend = Detrend::Constant;
        frames_run.first = 0;
        frames_run.frames = frames;
        std::uint32_t state = 12345;
        for (size_t i = 0; i < samples.size(); ++i) {
            state = state * 1664525u + 1013904223u;
            samples[i] = static_cast<double>(state >> 8) * 0x1p-23 - 1.0;
        }
        const double pi = 3.14159265358979323846;
        for (Py_ssize_t i = 0; i < points; ++i)
            window[i] = 0.5 - 0.5 * std::cos(2.0 * pi * static_cast<double>(i) / static_cast<double>(points));
        for (Channel& c : channels) {
            c.source.data = reinterpret_cast<const char*>(samples.data());
            c.source.stride = sizeof(double);
        }
    }
    Buffer<double> samples, window, partials;
    FrameRun frames_run;
    Channel channels[2];
};

// One width on the bench: a plan, its scratch and the task it runs.
class Trial {
public:
    Trial(const Variant& v, Bench& bench) : variant_(v), plan_(v.make_plan(bench.frames_run.nft))
    {
        task_.frames_run = bench.frames_run;
        task_.channels = bench.channels;
        task_.channel_count = 2;
        task_.bins = bench.frames_run.nft / 2 + 1;
        task_.reduction.size = static_cast<size_t>(4 * task_.bins);
        task_.reduction.batch = v.lanes;
        task_.reduction.add = v.pair_add;
        task_.chunks = 1;
        task_.unit = v.lanes;
        task_.partials = bench.partials.data();
        task_.plan = plan_;
        task_.pair = true;
        try {
            scratch_ = Buffer<double>::unset(v.scratch(task_));
        } catch (...) {
            v.free_plan(plan_);
            throw;
        }
    }
    ~Trial() { variant_.free_plan(plan_); }
    Trial(const Trial&) = delete;
    Trial& operator=(const Trial&) = delete;

    // Seconds of `reps` runs of the frames; negative where a transform failed.
    double time(Py_ssize_t reps) noexcept
    {
        const double start = now();
        for (Py_ssize_t r = 0; r < reps; ++r)
            if (!variant_.run_chunk(task_, 0, scratch_.data(), nullptr)) return -1.0;
        return now() - start;
    }

private:
    const Variant& variant_;
    const void* plan_;
    Task task_;
    Buffer<double> scratch_;
};

// The index in widths() of the fastest width at `points`, and each width's
// best time in `best`; -1 where the timing could not run (memory).
int measure(Py_ssize_t points, double* best) noexcept
{
    const Widths& w = widths();
    Py_ssize_t frames = kTimedPoints / points / kLeastFrames * kLeastFrames;
    if (frames < kLeastFrames) frames = kLeastFrames;
    if (frames > kMostFrames) frames = kMostFrames;
    Py_ssize_t reps = kTimedPoints / (frames * points);
    if (reps < 1) reps = 1;
    try {
        Bench bench(points, frames);
        // Every width's trial made first, so that none pays for the others'
        // pages; then one run each untimed.
        alignas(Trial) unsigned char memory[kMostWidths][sizeof(Trial)];
        Trial* trials[kMostWidths] = {};
        struct Owned {
            Trial** trials;
            ~Owned()
            {
                for (int i = 0; i < kMostWidths; ++i)
                    if (trials[i]) trials[i]->~Trial();
            }
        } owned{trials};
        for (int i = 0; i < w.count; ++i) trials[i] = new (memory[i]) Trial(*w.all[i], bench);
        for (int i = 0; i < w.count; ++i) {
            if (trials[i]->time(1) < 0.0) return -1;
            best[i] = HUGE_VAL;
        }
        for (int r = 0; r < kRounds; ++r)
            for (int i = 0; i < w.count; ++i) {
                const double t = trials[i]->time(reps);
                if (t < 0.0) return -1;
                if (t < best[i]) best[i] = t;
            }
    } catch (...) {  // std::bad_alloc, or the library's own error: no timing, no Python code run
        return -1;
    }
    int fastest = 0;
    for (int i = 1; i < w.count; ++i)
        if (best[i] < best[fastest]) fastest = i;
    return fastest;
}

// Slot words: the length shifted up by 4 bits, the index of its width + 1
// below; 0 is an empty slot.
std::atomic<std::uint64_t> slots[kSlots];

std::uint64_t word(Py_ssize_t points, int index) noexcept
{
    return (static_cast<std::uint64_t>(points) << 4) | static_cast<std::uint64_t>(index + 1);
}

void trace(Py_ssize_t points, int index, const double* best, bool timed, double seconds) noexcept
{
    const Widths& w = widths();
    char times[160] = "";
    if (!timed) std::snprintf(times, sizeof times, "not measured");
    for (int i = w.count - 1; timed && i >= 0; --i) {
        const size_t used = std::strlen(times);
        std::snprintf(times + used, sizeof times - used, "%s%s %.1f us", i == w.count - 1 ? "measured: " : ", ",
                      w.all[i]->name, 1e6 * best[i]);
    }
    std::fprintf(stderr, "tarvex_welch: length %zu%s: %s (%s; chosen in %.2f ms)\n", static_cast<size_t>(points),
                 points == kLongestTimed ? " and longer" : "", w.all[index]->name, times, 1e3 * seconds);
}

}  // namespace

const Variant& tuned_variant(Py_ssize_t points) noexcept
{
    const Widths& w = widths();
    if (w.forced) return *w.forced;
    if (w.count == 1) return *w.all[0];
    if (points > kLongestTimed) points = kLongestTimed;
    if (points < 1) points = 1;
    const size_t home = static_cast<size_t>(points) * 2654435761u % kSlots;
    // 1. The table's choice, if the length is in it; else its free slot.
    size_t at = home;
    int probes = 0;
    for (; probes < kSlots; ++probes, at = (at + 1) % kSlots) {
        const std::uint64_t seen = slots[at].load(std::memory_order_acquire);
        if (seen == 0) break;
        if (seen >> 4 == static_cast<std::uint64_t>(points)) return *w.all[(seen & 15) - 1];
    }
    if (probes == kSlots) return *w.all[0];  // the table is full
    // 2. Measured, then written to the free slot, or to the next one free
    // where other lengths took it meanwhile; where this length's choice came
    // meanwhile (another thread's), that one.
    double best[kMostWidths] = {};
    const double start = now();
    int index = measure(points, best);
    const bool timed = index >= 0;
    if (!timed) index = 0;
    const std::uint64_t mine = word(points, index);
    for (; probes < kSlots; ++probes, at = (at + 1) % kSlots) {
        std::uint64_t seen = 0;
        if (slots[at].compare_exchange_strong(seen, mine, std::memory_order_acq_rel)) {
            if (traced()) trace(points, index, best, timed, now() - start);
            return *w.all[index];
        }
        if (seen >> 4 == static_cast<std::uint64_t>(points)) return *w.all[(seen & 15) - 1];
    }
    return *w.all[0];
}

}  // namespace welch
