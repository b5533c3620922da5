// The block loop.  For each block of frames:
//   1. export the block and both signals, and with the interpreter lock
//      released gather, detrend and window the block's frames into it;
//   2. transform the block with scipy.fft.rfft (Python code runs);
//   3. export the spectra and, with the lock released, add them to the sums.
// No export is held across step 2, and no array of all frames is made: a
// block holds a bounded number of samples, so memory does not grow with the
// signal.
#include "feed.hpp"

#include "arrays.hpp"
#include "estimator/compat.hpp"
#include "parallel.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <pthread.h>

namespace welch {

namespace {

// A block holds about kBlockSamples samples of each signal (512 KiB, so
// that the block and its spectra stay in cache), but at least kLeastFrames
// frames, so that the cost of a call of the transform is spread over many.
// With more threads it has proportionally more frames: scipy.fft shares a
// call out between its workers only with profit when each has many rows.
// It never holds more than kMostSamples samples (4 MiB) of each signal,
// unless one frame is longer.
constexpr Py_ssize_t kBlockSamples = 1 << 16;
constexpr Py_ssize_t kLeastFrames = 32;
constexpr Py_ssize_t kMostSamples = 1 << 19;

Py_ssize_t frames_per_block(Py_ssize_t nft, int threads)
{
    const Py_ssize_t wanted = std::max(kLeastFrames, kBlockSamples / nft) * threads;
    const Py_ssize_t most = std::max<Py_ssize_t>(1, kMostSamples / nft);
    return std::min(most, wanted);
}

// SciPy's transform at exit, until feed transforms without SciPy.
//
// scipy.fft.rfft lets the interpreter lock go inside a C++ frame of its own
// binding that is noexcept, so a thread that the interpreter ends there
// during finalisation (a forced unwind, estimator/error.hpp) stops the
// process.  So the first transform registers an exit hook that ends SciPy's
// part: the hook closes it and waits, with the lock released and Ctrl-C
// heard, until no thread is inside SciPy's transform (one block's transform
// at most); every transform from then on is numpy.fft.rfft, which lets the
// lock go in C frames only.  Nothing waits for a thread that is anywhere
// else.  The count and the flag are sequentially consistent: a thread
// counts itself before it reads the flag, the hook sets the flag before it
// reads the count.  A forked child has none of the other threads.
std::atomic<int> in_scipy{0};
std::atomic<bool> scipy_closed{false};
std::atomic<bool> hook_registered{false};

void forget_scipy_callers_in_child() { in_scipy = 0; }

PyObject* close_scipy_transform(PyObject*, PyObject*)
{
    scipy_closed = true;
    while (in_scipy.load() > 0) {
        Py_BEGIN_ALLOW_THREADS
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        Py_END_ALLOW_THREADS
        if (PyErr_CheckSignals() < 0) return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef close_scipy_transform_def = {
    "_close_scipy_transform", close_scipy_transform, METH_NOARGS,
    "Run at exit: transforms from now on are numpy.fft.rfft; waits for those inside scipy.fft.rfft."};

// Once; two threads that race here on a free-threaded build both register,
// which does no harm.
void register_exit_hook()
{
    if (hook_registered.load()) return;
    Ref hook = must(PyCFunction_New(&close_scipy_transform_def, nullptr));
    Ref atexit = must(PyImport_ImportModule("atexit"));
    if (pthread_atfork(nullptr, nullptr, forget_scipy_callers_in_child) != 0) {
        PyErr_SetString(PyExc_RuntimeError, "Welch.feed: no fork handler can be registered");
        fail();
    }
    must(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
    hook_registered = true;
}

// numpy.fft.rfft(block), after the exit hook ran.
Ref numpy_transform(PyObject* block)
{
    Ref fft = must(PyImport_ImportModule("numpy.fft"));
    Ref rfft = must(PyObject_GetAttrString(fft.get(), "rfft"));
    PyObject* const args[] = {block};
    return must(estimator::compat::vectorcall(rfft.get(), args, 1, nullptr));
}

// Counts the calling thread among those inside SciPy's transform, unless
// the exit hook has closed it.
class InScipy {
public:
    InScipy() noexcept : entered_(true)
    {
        ++in_scipy;
        if (scipy_closed.load()) {
            --in_scipy;
            entered_ = false;
        }
    }
    ~InScipy()
    {
        if (entered_) --in_scipy;
    }
    InScipy(const InScipy&) = delete;
    InScipy& operator=(const InScipy&) = delete;
    bool entered() const noexcept { return entered_; }

private:
    bool entered_;
};

Ref transform(const ModuleState& st, PyObject* block, const Setup& setup)
{
    register_exit_hook();
    InScipy scipy;
    if (!scipy.entered()) return numpy_transform(block);
    if (setup.workers == 1) {
        PyObject* const args[] = {block};
        return must(estimator::compat::vectorcall(st.rfft.get(), args, 1, nullptr));
    }
    Ref workers = must(PyLong_FromSsize_t(setup.workers));
    Ref names = must(PyTuple_Pack(1, st.names.workers.get()));
    PyObject* const args[] = {block, workers.get()};
    return must(estimator::compat::vectorcall(st.rfft.get(), args, 1, names.get()));
}

Stream stream_of(const Buffer<double>& pending, const TypedView& chunk, Py_ssize_t offset)
{
    return Stream{pending.data(), static_cast<Py_ssize_t>(pending.size()),
                  chunk.data() + offset * chunk.stride(), chunk.stride()};
}

}  // namespace

void Sums::add(const Sums& other) noexcept
{
    for (size_t j = 0; j < xx.size(); ++j) {
        xx[j] += other.xx[j];
        yy[j] += other.yy[j];
        xy[j] += other.xy[j];
    }
    frames += other.frames;
}

Pending run_frames(const ModuleState& st, const Setup& setup, const Pending& before, PyObject* x, PyObject* y, Py_ssize_t n,
                   Sums& sums, const char* const (&names)[2])
{
    Pending after;
    if (before.skip > 0 && before.skip >= n) {  // wholly in the gap; nothing is pending
        after.skip = before.skip - n;
        return after;
    }
    const Py_ssize_t offset = before.skip;  // samples of this chunk in the gap
    const Py_ssize_t length = static_cast<Py_ssize_t>(before.x.size()) + (n - offset);
    const Py_ssize_t nft = setup.nft, nstep = setup.nstep, nout = setup.nout;
    const Py_ssize_t total = frame_count(length, nft, nstep);
    const Py_ssize_t per_block = frames_per_block(nft, setup.threads);

    Ref block;
    Py_ssize_t block_frames = 0;
    Buffer<double> scratch(static_cast<size_t>(spectra_scratch(per_block, nout, setup.threads)));
    for (Py_ssize_t first = 0; first < total; first += block_frames) {
        const Py_ssize_t count = std::min(per_block, total - first);
        if (count != block_frames) {
            block = empty_matrix(st, 2 * count, nft);
            block_frames = count;
        }
        {
            TypedView rows, ex, ey;
            export_matrix(rows, block.get(), kDouble, 2 * count, nft, true);
            export_vector(ex, x, kDouble, n, false, names[0]);
            export_vector(ey, y, kDouble, n, false, names[1]);
            const Frames frames{first * nstep, nstep, count, nft};
            const Stream sx = stream_of(before.x, ex, offset), sy = stream_of(before.y, ey, offset);
            double* out = reinterpret_cast<double*>(rows.data());
            Unlocked unlocked;
            prepare_frames(sx, sy, frames, setup.window.data(), setup.detrend_kind(), out, setup.threads);
        }
        Ref spectra = transform(st, block.get(), setup);
        {
            TypedView view;
            export_matrix(view, spectra.get(), kDoubleComplex, 2 * count, nout, false);
            const auto* s = reinterpret_cast<const std::complex<double>*>(view.data());
            Unlocked unlocked;
            add_spectra(s, count, nout, sums.xx.data(), sums.yy.data(), sums.xy.data(), setup.threads,
                        scratch.data());
        }
        sums.frames += count;
    }

    // What is left: the samples from the next frame's start on, or the gap
    // before it.  (Written so that nothing overflows for a huge Nstep.)
    Py_ssize_t next = 0;
    if (total > 0) {
        const Py_ssize_t last = (total - 1) * nstep;
        if (nstep > length - last) {
            after.skip = nstep - (length - last);
            return after;
        }
        next = last + nstep;
    }
    const size_t keep = static_cast<size_t>(length - next);
    after.x = Buffer<double>(keep);
    after.y = Buffer<double>(keep);
    TypedView ex, ey;
    export_vector(ex, x, kDouble, n, false, names[0]);
    export_vector(ey, y, kDouble, n, false, names[1]);
    read_stream(stream_of(before.x, ex, offset), next, length - next, after.x.data());
    read_stream(stream_of(before.y, ey, offset), next, length - next, after.y.data());
    return after;
}

}  // namespace welch
