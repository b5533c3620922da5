// The lanes of one call.
//
// The lock: lane 0 runs on the calling thread and takes the lock back with
// the thread state the caller saved when it released it.  The other lanes
// run on the pool's threads; each makes a thread state of its own
// (PyGILState_Ensure) when it first takes the lock and gives it up
// (PyGILState_Release) when its run is done, so no pool thread keeps a
// thread state between calls.  The lanes run within the caller's Passage
// (shutdown.hpp), so the interpreter does not begin to finalize meanwhile.
// A lane holds the lock only for the call of rfft and the export of its
// result.  Lanes run only in the main interpreter, the one whose thread
// states PyGILState_Ensure makes.
//
// Exports: a lane's block is a NumPy array made by the calling thread and
// exported, writable, into the lane's own struct for the whole call; the
// lane writes it with the lock released and rfft reads it on the same
// thread with the lock held.  The spectra that rfft returned stay exported
// in the lane's struct while they are added to the sums without the lock,
// and are given up the next time the lane holds it.  Every export and
// reference that is left is dropped by the calling thread, with the lock,
// when the lanes go out of scope.
//
// Failures: a lane that meets an exception keeps it if it is the first
// (under the lock, so "first" is well defined), and every lane stops at its
// next block; the calling thread raises the kept exception, with its type,
// value and traceback, and adds nothing.
#include "lanes.hpp"

#include "arrays.hpp"
#include "estimator/compat.hpp"
#include "parallel.hpp"
#include "refuse.hpp"
#include "shutdown.hpp"
#include "threads.hpp"

#include <algorithm>
#include <atomic>

namespace welch {

namespace {

// Every block costs each lane two turns of the lock (the call of rfft, and
// rfft taking it back after the transform), and a turn costs the time the
// next thread takes to wake, so blocks are as large as memory allows: all
// lanes' blocks and spectra together take at most kAllBytes (24 MiB), unless
// one frame per lane takes more.  A block has at most kMostFrames frames,
// and a lane is made only for kLeastFrames frames or more.
constexpr Py_ssize_t kAllBytes = Py_ssize_t(24) << 20;
constexpr Py_ssize_t kMostFrames = 256;
constexpr Py_ssize_t kLeastFrames = 32;

// Bytes of one frame of both signals in a block and its spectra.
Py_ssize_t frame_bytes(const Setup& setup) noexcept
{
    return 2 * (setup.nft * Py_ssize_t(sizeof(double)) + setup.nout * Py_ssize_t(2 * sizeof(double)));
}

// Lanes take parts of the frames in turn as they finish the last, so that a
// thread the system runs late delays the call by one part at most.  Each
// part has sums of its own, added in part order at the end, so the result
// does not depend on which lane ran which part.  There are kPartsPerLane
// parts per lane (not more than blocks): their sums stay few and small.
constexpr int kPartsPerLane = 4;

struct Part {
    Py_ssize_t first = 0, count = 0;  // its frames
    Sums sums;
};

struct Lane {
    Ref block;     // 2 * per_block rows of NFT samples
    Export rows;   // of block, for the whole call
    Ref spectra;   // the last transform's result
    Export view;   // of spectra, while they are added
};

class Lanes {
public:
    Lanes(const Setup& setup, const Stream& x, const Stream& y, Py_ssize_t total, int count)
        : setup_(setup), x_(x), y_(y), count_(count), lanes_(static_cast<size_t>(count))
    {
        const Py_ssize_t fit = kAllBytes / (frame_bytes(setup) * count);
        per_block_ = std::max<Py_ssize_t>(1, std::min({fit, kMostFrames, (total + count - 1) / count}));
        // Parts of whole blocks, so that only the last block is short.
        const Py_ssize_t blocks = (total + per_block_ - 1) / per_block_;
        const Py_ssize_t parts = std::min<Py_ssize_t>(blocks, Py_ssize_t(kPartsPerLane) * count);
        parts_ = Buffer<Part>(static_cast<size_t>(parts));
        for (Py_ssize_t i = 0; i < parts; ++i) {
            const Py_ssize_t begin = blocks / parts * i + std::min(i, blocks % parts);
            const Py_ssize_t end = begin + blocks / parts + (i < blocks % parts ? 1 : 0);
            Part& part = parts_[static_cast<size_t>(i)];
            part.first = begin * per_block_;
            part.count = std::min(total, end * per_block_) - part.first;
            part.sums = Sums(setup.nout);
        }
        one_ = owned(PyLong_FromLong(1));
        names_ = owned(PyTuple_Pack(1, lib.workers.get()));
        for (int i = 0; i < count; ++i) {
            Lane& lane = lanes_[static_cast<size_t>(i)];
            lane.block = empty_matrix(2 * per_block_, setup.nft);
            lane.rows.matrix(lane.block.get(), 'd', 2 * per_block_, setup.nft, true);
        }
    }

    // Runs every lane, lane 0 on the calling thread, whose state (the lock
    // released) is `caller`.
    void run(PyThreadState* caller) noexcept;
    // With the lock: raises what a lane raised, or adds the parts' sums to
    // `sums` in part order.
    void finish(Sums& sums);

private:
    class Key;
    void run_lane(int i) noexcept;
    bool transform(Lane& lane, Py_ssize_t count) noexcept;
    void keep_error() noexcept;

    const Setup& setup_;
    const Stream x_, y_;
    const int count_;
    Buffer<Lane> lanes_;
    Buffer<Part> parts_;
    std::atomic<size_t> next_part_{0};
    Py_ssize_t per_block_ = 1;
    Ref one_, names_;  // the argument workers=1
    PyThreadState* caller_ = nullptr;
    unsigned long caller_id_ = 0;
    std::atomic<bool> stop_{false};
    estimator::compat::CaughtException error_;  // the first failure; under the lock
};

// The lock as one lane takes and releases it.
class Lanes::Key {
public:
    explicit Key(Lanes& lanes) noexcept
        : lanes_(lanes), on_caller_(this_thread() == lanes.caller_id_)
    {
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;

    void lock() noexcept
    {
        if (on_caller_) {
            PyEval_RestoreThread(lanes_.caller_);
        } else if (!made_) {
            gil_ = PyGILState_Ensure();
            made_ = true;
        } else {
            PyEval_RestoreThread(state_);
        }
    }
    void unlock() noexcept { state_ = PyEval_SaveThread(); }

    // Gives up the thread state this lane made.
    ~Key()
    {
        if (made_) {
            PyEval_RestoreThread(state_);
            PyGILState_Release(gil_);
        }
    }

private:
    Lanes& lanes_;
    const bool on_caller_;
    bool made_ = false;
    PyGILState_STATE gil_{};
    PyThreadState* state_ = nullptr;
};

void Lanes::run(PyThreadState* caller) noexcept
{
    caller_ = caller;
    caller_id_ = this_thread();
    run_parts(count_, Job{[](const void* c, int i) { static_cast<Lanes*>(const_cast<void*>(c))->run_lane(i); },
                          this});
}

void Lanes::finish(Sums& sums)
{
    if (error_.held()) {
        error_.raise();
        failed();
    }
    for (const Part& part : parts_) sums.add(part.sums);
}

void Lanes::run_lane(int i) noexcept
{
    Lane& lane = lanes_[static_cast<size_t>(i)];
    Serving serving;
    Key key(*this);
    const Py_ssize_t nft = setup_.nft, nstep = setup_.nstep, nout = setup_.nout;
    double* rows = reinterpret_cast<double*>(lane.rows.data());
    for (size_t p = next_part_++; p < parts_.size(); p = next_part_++) {
        Part& part = parts_[p];
        const Py_ssize_t end = part.first + part.count;
        for (Py_ssize_t first = part.first; first < end; first += per_block_) {
            if (stop_.load(std::memory_order_relaxed)) return;
            const Py_ssize_t count = std::min(per_block_, end - first);
            prepare_frames(x_, y_, Frames{first * nstep, nstep, count, nft}, setup_.window.data(),
                           setup_.detrend_kind(), rows, 1);
            key.lock();
            const bool transformed = transform(lane, count);
            key.unlock();
            if (!transformed) return;
            const auto* s = reinterpret_cast<const std::complex<double>*>(lane.view.data());
            add_spectra(s, count, nout, part.sums.xx.data(), part.sums.yy.data(), part.sums.xy.data(), 1,
                        nullptr);
            part.sums.frames += count;
        }
    }
}

// With the lock held: the lane's last spectra given up, the first `count`
// frames of its block transformed, and the result exported.
bool Lanes::transform(Lane& lane, Py_ssize_t count) noexcept
{
    try {
        lane.view.release();
        lane.spectra.reset();
        Ref part;
        PyObject* input = lane.block.get();
        if (count != per_block_) {
            part = owned(PySequence_GetSlice(input, 0, 2 * count));
            input = part.get();
        }
        PyObject* const args[] = {input, one_.get()};
        lane.spectra = owned(estimator::compat::vectorcall(lib.rfft.get(), args, 1, names_.get()));
        lane.view.matrix(lane.spectra.get(), 'Z', 2 * count, setup_.nout, false);
        return true;
    } catch (const Failure&) {
    } catch (const std::exception&) {
        PyErr_NoMemory();
    }
    keep_error();
    return false;
}

void Lanes::keep_error() noexcept
{
    if (error_.held())
        PyErr_Clear();
    else
        error_.take();
    stop_ = true;
}

}  // namespace

int lane_count(const Setup& setup, Py_ssize_t total) noexcept
{
    if (!exit_hook_registered() || estimator::compat::interpreter_id() != 0) return 1;
    return part_count(setup.threads, total, kLeastFrames);
}

void run_lanes(const Setup& setup, const Stream& x, const Stream& y, Py_ssize_t total, int lanes,
               Sums& sums)
{
    Lanes work(setup, x, y, total, lanes);
    {
        Unlocked unlocked;
        work.run(unlocked.state());
    }
    work.finish(sums);
}

}  // namespace welch
