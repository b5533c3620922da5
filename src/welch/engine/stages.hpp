// The stages of a reduction by bins (engine.hpp): a feed's frames go in
// batches through shared buffers of spectra; the threads take, in one order,
// the transforms of each batch (a group of frames of one channel each) and
// the reductions of the batch before (a range of bins each), so that the
// two kinds of work overlap and every thread takes either.  One part alone
// takes them in turn through one buffer.
//
// A piece of work waits only for pieces taken before it, which are running
// on threads that have started: the transforms of a batch for its buffer's
// last reductions (three batches back, or one for one part), a reduction
// for its batch's transforms and for the same range's reduction of the
// batch before.  So a run ends whichever parts start (the pool may run the
// calling thread's alone), and a stopped run ends at once: a waiting part
// stops waiting.
// Each range's sums are added batch after batch, so the bits do not depend
// on the thread count.
#pragma once

#include "buffer.hpp"
#include "frame_loops.hpp"
#include "pool.hpp"

#include <atomic>

namespace welch {

class Stages {
public:
    // With the interpreter lock held: every buffer the threads use (throws
    // std::bad_alloc).  `task` holds the frames to run, channels, plan and the
    // reduction, whose add_bins adds to `sums`.
    Stages(Task& task, const Variant& variant, int threads, double* sums);
    Stages(const Stages&) = delete;
    Stages& operator=(const Stages&) = delete;

    // The parts to run, and the job that runs them (the calling thread's
    // part, 0, calls `poll` between pieces).
    int parts() const noexcept { return parts_; }
    Job job(const Poll& poll) noexcept;

private:
    static void run_part(const void* context, int part);
    static void stop_parts(const void* context) noexcept;
    bool transform(Py_ssize_t batch, Py_ssize_t piece, double* frame) noexcept;
    bool reduce(Py_ssize_t batch, Py_ssize_t range) noexcept;
    bool wait_for(Py_ssize_t* counter, Py_ssize_t value) noexcept;
    static void sleep_unless_changed(unsigned* tick, unsigned seen) noexcept;
    void moved(Py_ssize_t* counter, Py_ssize_t now) noexcept;
    void advanced(size_t k, Py_ssize_t now) noexcept;
    void wake(size_t k) noexcept;
    double* slot_of(Py_ssize_t batch) noexcept;

    Task& task_;
    const Variant& variant_;
    double* sums_;
    Py_ssize_t batch_ = 0;  // frames a batch (a multiple of the vector width)
    Py_ssize_t batches_ = 0;
    Py_ssize_t groups_ = 0;      // groups of frames a batch, one transform each
    Py_ssize_t transforms_ = 0;  // transforms a batch: groups x channels
    Py_ssize_t range_bins_ = 0;
    Py_ssize_t ranges_ = 0;  // reductions a batch
    int parts_ = 1;
    size_t slot_size_ = 0;    // doubles of one buffer of spectra
    size_t per_part_ = 0;     // doubles of one part's scratch
    Py_ssize_t buffers_ = 0;  // of spectra, a batch each
    Buffer<double> slots_;    // the buffers, from base_ on
    double* base_ = nullptr;
    Buffer<double> scratch_;  // one frame of every lane, a part
    // Counters, read and written with atomic operations: transforms done and
    // reductions done of the batches of each buffer (all batches so far),
    // then batches done of each range.
    Buffer<Py_ssize_t> counters_;
    Py_ssize_t* transformed(Py_ssize_t batch) noexcept { return counters_.data() + batch % buffers_; }
    Py_ssize_t* reduced(Py_ssize_t batch) noexcept { return counters_.data() + buffers_ + batch % buffers_; }
    Py_ssize_t* done(Py_ssize_t range) noexcept { return counters_.data() + 2 * buffers_ + range; }
    // Of each counter, read and written with atomic operations: its tick,
    // which moves when its sleepers are woken (a futex word), and the least
    // value that one of them waits for (wait_for).
    Buffer<unsigned> ticks_;
    Buffer<Py_ssize_t> wanted_;
    std::atomic<Py_ssize_t> next_{0};  // the next piece to take
    Poll poll_{nullptr, nullptr};
};

}  // namespace welch
