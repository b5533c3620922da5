// The frames of one call: the stream of each channel is what is pending
// from earlier calls followed by this call's samples, read where they lie;
// the engine runs every frame the call completes in one hand-off, and the
// samples from the next frame's start on (or the gap before it) are kept.
// No array of all frames and no float64 copy of the input is made, so memory
// does not grow with the signal, whatever its element type.
#include "feed.hpp"

#include "welch/engine/engine.hpp"
#include "welch/engine/sums.hpp"

#include <signal.h>

namespace welch {

namespace {

// Stream samples [start, start + n) of a channel, as float64.
void read_channel(const Channel& c, Py_ssize_t start, Py_ssize_t n, double* out) noexcept
{
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_ssize_t s = start + i;
        out[i] = s < c.pending_length ? c.pending[s] : sample_of(c.source, s - c.pending_length);
    }
}

// Runs the handlers of the signals that came during a run, now that no
// thread reads its inputs: SIGINT's first where the run stopped for it (the
// engine took its flag down, so it is called here as the interpreter would
// call it), then every other one's.  Throws Failure where one raised, and
// Again where the run stopped for Ctrl-C and none did.
void take_signals(bool interrupted)
{
    if (interrupted) {
        Ref signal = must(PyImport_ImportModule("signal"));
        Ref handler = must(PyObject_CallMethod(signal.get(), "getsignal", "i", SIGINT));
        if (PyCallable_Check(handler.get())) {
            PyObject* frame = reinterpret_cast<PyObject*>(PyEval_GetFrame());  // borrowed; none at the top
            must(PyObject_CallFunction(handler.get(), "iO", SIGINT, frame ? frame : Py_None));
        }
    }
    must_ok(PyErr_CheckSignals());
    if (interrupted) throw Again{};
}

}  // namespace

thread_local int times_redone = 0;

Pending run_frames(const Setup& setup, const Pending& before, const Source* sources, Py_ssize_t count, Py_ssize_t n,
                   const Reduction& reduction, double* sums, long long& frames)
{
    Pending after;
    if (before.skip > 0 && before.skip >= n) {  // wholly in the gap; nothing is pending
        after.skip = before.skip - n;
        return after;
    }
    const Py_ssize_t offset = before.skip;  // samples of this call in the gap
    const Py_ssize_t length = before.held + (n - offset);
    const Py_ssize_t nft = setup.nft, nstep = setup.nstep;
    const Py_ssize_t total = frame_count(length, nft, nstep);
    Buffer<Channel> channels(static_cast<size_t>(count));
    for (Py_ssize_t c = 0; c < count; ++c) {
        channels[c].pending = before.row(c);
        channels[c].pending_length = before.held;
        channels[c].source = sources[c];
        channels[c].source.data += offset * sources[c].stride;
    }

    bool interrupted = false;
    if (total > 0) {
        FrameRun frames_run;
        frames_run.nft = nft;
        frames_run.nfft = setup.nfft;
        frames_run.nstep = nstep;
        frames_run.window = setup.window.data();
        frames_run.detrend = setup.detrend_kind();
        frames_run.first = 0;
        frames_run.frames = total;
        const RunEnd end = run_engine(frames_run, channels.data(), count, setup.threads, reduction, sums,
                                      times_redone < 2);
        if (end == RunEnd::Failed) fail();
        interrupted = end == RunEnd::Interrupted;
        if (!interrupted) frames += total;
    }
    if (interrupted) take_signals(true);  // throws

    // What is left: the samples from the next frame's start on, or the gap
    // before it.  (Written so that nothing overflows for a huge Nstep.)
    Py_ssize_t next = 0;
    if (total > 0) {
        const Py_ssize_t last = (total - 1) * nstep;
        if (nstep > length - last) after.skip = nstep - (length - last);
        next = last + nstep;
    }
    if (after.skip == 0) {
        after.held = length - next;
        after.samples = Buffer<double>(static_cast<size_t>(count * after.held));
        for (Py_ssize_t c = 0; c < count; ++c)
            read_channel(channels[c], next, after.held, after.samples.data() + c * after.held);
    }
    // The inputs are read: signal handlers may run now.
    take_signals(false);
    return after;
}

Pending run_frames(const Setup& setup, const Pending& before, const Samples& x, const Samples& y, Py_ssize_t n,
                   PairSums& sums)
{
    const Py_ssize_t nout = setup.nout;
    const Source sources[2] = {x.source(), y.source()};
    // The engine adds to one array: |X|^2, |Y|^2, then conj(X) Y.
    Buffer<double> added(static_cast<size_t>(4 * nout));
    long long frames = 0;
    Pending after = run_frames(setup, before, sources, 2, n, pair_reduction(setup.nfft), added.data(), frames);
    for (Py_ssize_t j = 0; j < nout; ++j) {
        sums.xx[j] += added[j];
        sums.yy[j] += added[nout + j];
        sums.xy[j] += std::complex<double>(added[2 * nout + 2 * j], added[2 * nout + 2 * j + 1]);
    }
    sums.frames += frames;
    return after;
}

}  // namespace welch
