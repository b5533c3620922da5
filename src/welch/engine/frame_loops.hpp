// What engine.cpp needs from each build of the frame loops
// (frame_loops.cpp, compiled once per vector width).
#pragma once

#include "engine.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace welch {

// Scratch memory of the frame loops is aligned to this many bytes (the
// widest vector): a block of kAlign bytes more than it needs holds an
// aligned one.
constexpr size_t kAlign = 64;

// The first address from `memory` on that is aligned to kAlign.  (static:
// each width's build keeps its own copy, compiled for its own vectors.)
static inline double* aligned(double* memory) noexcept
{
    const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(memory);
    return reinterpret_cast<double*>((address + kAlign - 1) & ~std::uintptr_t(kAlign - 1));
}

// Called now and then by the calling thread's loop; returns false to stop.
// It takes the interpreter lock back, so a forced unwind may leave it (a
// thread that the interpreter ends during finalisation): it and the loop
// that calls it are not noexcept.
struct Poll {
    bool (*due)(void* context);
    void* context;
};

// What the first transform of a run that threw threw: std::bad_alloc (out
// of memory) or another exception of the library, whose text is kept, cut
// to fit.  Written once, by the part that claims it; read once every part
// of the run has returned.
struct TransformFailure {
    std::atomic<bool> claimed{false};
    bool out_of_memory = true;
    char text[200] = {};
};

// One run, shared read-only by its threads but for the flags.
struct Task {
    FrameRun frames_run;
    const Channel* channels;
    Py_ssize_t channel_count;
    Py_ssize_t bins;
    Reduction reduction;
    Py_ssize_t chunks;  // chunk i covers frames [bound(i), bound(i + 1))
    Py_ssize_t unit;    // chunk bounds are multiples of this many frames
    double* partials;   // chunks * reduction.size doubles
    const void* plan;   // the variant's transform plan
    bool pair;          // the reduction is the variant's own pair_add: fused (run_chunk)
    // The products reduction (engine.hpp), its products cut into blocks
    // whose channels' spectra fit a part's scratch (a channel that products
    // of two blocks read is transformed for each):
    const Products* products = nullptr;
    Py_ssize_t blocks = 0;
    const Py_ssize_t* product_order = nullptr;   // the products, block after block
    const Py_ssize_t* block_products = nullptr;  // block b: product_order[block_products[b] .. block_products[b + 1])
    const Py_ssize_t* block_slots = nullptr;     // block b: slots [block_slots[b], block_slots[b + 1])
    const Py_ssize_t* slot_channel = nullptr;    // the run's channel each slot holds the spectra of
    const Py_ssize_t* product_slots = nullptr;   // product p: its block's slots of re a, im a, re b, im b (-1: none)
    const size_t* offsets = nullptr;             // product p's first double in a set
    Py_ssize_t most_slots = 0;                   // of a block
    // Where every channel's samples of a group fit a part's scratch: their
    // count (the group's span), else 0 (run_products_chunk: rows).
    Py_ssize_t row_span = 0;
    std::atomic<Py_ssize_t> next{0};  // the next chunk to take
    std::atomic<bool> stop{false};    // a failure or a signal: take no more work
    std::atomic<bool> failed{false};  // a transform threw (failure says what)
    TransformFailure failure;
    // The linear detrend of a frame met a sum that is not finite: the frame
    // may hold an infinity or a NaN (or finite samples whose sums overflow),
    // which run_engine tells apart once the run is over.
    std::atomic<bool> unfit{false};

    Py_ssize_t bound(Py_ssize_t i) const noexcept
    {
        const Py_ssize_t units = (frames_run.frames + unit - 1) / unit;
        const Py_ssize_t at = units / chunks * i + (i < units % chunks ? i : units % chunks);
        return at * unit < frames_run.frames ? at * unit : frames_run.frames;
    }

    // Whether a part goes on to its next piece of work: not once a part has
    // stopped the run, nor where `poll` (the calling thread's) says to stop,
    // when it stops every part.  Not noexcept: the poll takes the
    // interpreter lock back.  (Out of line, in engine.cpp: the widths'
    // loops and the stages share it.)
    bool going_on(const Poll* poll);

    // A transform threw: std::bad_alloc where `text` is null, else another
    // exception with that text.  Records the first and stops the run.
    // (Out of line, in engine.cpp, as going_on.)
    void transform_failed(const char* text) noexcept;
};

struct Variant {
    const char* name;
    int lanes;  // frames transformed at once
    // A plan for transforms of length nft; throws what the library throws
    // (std::bad_alloc where memory ran out).
    const void* (*make_plan)(Py_ssize_t nft);
    void (*free_plan)(const void* plan) noexcept;
    // The doubles of scratch memory one thread needs.
    size_t (*scratch)(const Task& task) noexcept;
    // Runs chunk i into its partial sums; false if stopped or failed.
    bool (*run_chunk)(Task& task, Py_ssize_t i, double* scratch, const Poll* poll);
    void (*pair_add)(const void*, const double*, Py_ssize_t, Py_ssize_t, Py_ssize_t, double*) noexcept;
    // Gathers, shapes and transforms channel c of the frames [g, g + count)
    // (count at most `lanes`) in `frame` (scratch of nft * lanes doubles,
    // aligned to 64 bytes), and writes the conjugate of bin j of frame
    // g + l to out + 2 * (j * bin_stride + l); false where the transform
    // threw (the run is stopped then: Task::transform_failed).
    bool (*transform_conjugate)(Task& task, Py_ssize_t c, Py_ssize_t g, int count, double* frame, double* out,
                                Py_ssize_t bin_stride) noexcept;
};

#define ENGINE_DECLARE(name) \
    namespace engine_##name \
    { \
        extern const Variant variant; \
    }
ENGINE_DECLARE(baseline)
ENGINE_DECLARE(avx2)
ENGINE_DECLARE(avx512)
#undef ENGINE_DECLARE

}  // namespace welch
