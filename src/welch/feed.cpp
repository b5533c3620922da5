// The frames of one call: the stream of each channel is what is pending
// from earlier calls followed by this call's samples, read where they lie;
// the engine runs every frame the call completes in one hand-off, and the
// samples from the next frame's start on (or the gap before it) are kept.
// No array of all frames and no float64 copy of the input is made, so memory
// does not grow with the signal, whatever its element type.
#include "feed.hpp"

#include "arrays.hpp"
#include "common/compat.hpp"
#include "welch/engine/engine.hpp"
#include "welch/engine/sums.hpp"

#include <cstring>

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

// Stream sample s of a channel, as float64.
inline double stream_sample(const Channel& c, Py_ssize_t s) noexcept
{
    return s < c.pending_length ? c.pending[s] : sample_of(c.source, s - c.pending_length);
}

// The channels of a call's stream: what is pending, then the call's samples
// from `offset` on (those before lie in the gap).
void describe(Buffer<Channel>& channels, const Pending& before, const Source* sources, Py_ssize_t offset)
{
    for (size_t c = 0; c < channels.size(); ++c) {
        channels[c].pending = before.row(static_cast<Py_ssize_t>(c));
        channels[c].pending_length = before.held;
        channels[c].source = sources[c];
        channels[c].source.data += offset * sources[c].stride;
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

// Runs engine frames and hands the end on: throws Failure where the run
// failed, and what take_signals throws where Ctrl-C stopped it.
void run_checked(const FrameRun& frames_run, const Channel* channels, Py_ssize_t count, int threads,
                 const Reduction& reduction, double* sums)
{
    const RunEnd end = run_engine(frames_run, channels, count, threads, reduction, sums, times_redone < 2);
    if (end == RunEnd::Failed) fail();
    if (end == RunEnd::Interrupted) take_signals(true);  // throws
}

// The inputs taken again after a call of a callable detrend hold the call's
// n samples each still, else ValueError.
void check_length(Py_ssize_t length, Py_ssize_t n)
{
    if (length < 0) refuse(PyExc_ValueError, "detrend made the inputs' lengths differ while the feed ran");
    if (length != n)
        refuse(PyExc_ValueError, "detrend changed the inputs' length while the feed ran (%zd samples, not %zd)", length,
               n);
}

// A callable detrend's frames (run_frames, feed.hpp): `total` frames of the
// stream of `channels`, in batches.  Each batch:
//  1. a new array for its segments, made and exported (allocating can run
//     Python code: a finaliser), before
//  2. the inputs' sources are taken again (the first batch's too: making
//     the array may have run Python code since the caller exported them)
//     and the segments gathered from them, with no Python code run in
//     between;
//  3. the function called on the array (Python code: no pointer into an
//     input is used from here on), its result checked and copied into
//     `detrended`, memory of the run's own;
//  4. the engine run on `detrended` (frames of NFT samples one after
//     another, no detrend) into the sums, as reduction asks.
// Leaves `channels` described from sources taken again after the last call.
void run_detrended(const Setup& setup, const Pending& before, Py_ssize_t offset, Buffer<Channel>& channels,
                   Py_ssize_t n, Py_ssize_t total, const Reduction& reduction, double* sums, bool complex,
                   const Inputs& inputs)
{
    if (!setup.function.get()) refuse(PyExc_RuntimeError, "the detrend function was cleared (garbage collection)");
    const ModuleState& st = setup.function.state();
    // The object's set-up holds the function; a reference of the run's own
    // keeps it while it runs whatever the call does.
    Ref function = Ref::borrow(setup.function.get());
    const Py_ssize_t count = static_cast<Py_ssize_t>(channels.size());
    const Py_ssize_t per = complex ? 2 : 1;  // engine channels (and doubles) a sample
    const Py_ssize_t signals = count / per;
    const Py_ssize_t nft = setup.nft, nstep = setup.nstep;
    const Py_ssize_t sample_bytes = 8 * per;
    Py_ssize_t batch = static_cast<Py_ssize_t>(kBatchBytes) / sample_bytes / nft / (signals > 0 ? signals : 1);
    if (batch < 1) batch = 1;
    if (batch > total) batch = total;
    const Py_ssize_t per_frame = nft * per;  // doubles of one signal's frame

    // Where the engine reads each batch: channel c (signal c, or a part of
    // signal c / 2) from its own rows of `detrended`.
    Buffer<double> detrended = Buffer<double>::unset(static_cast<size_t>(signals * batch * per_frame));
    Buffer<Channel> ours(static_cast<size_t>(count));
    // A reduction by bins sets its sums: the batches after the first set
    // these, which are then added.
    const bool by_bins = reduction.add_bins != nullptr;
    Buffer<double> more = by_bins && total > batch ? Buffer<double>::unset(reduction.size) : Buffer<double>();
    const bool stores = reduction.products && reduction.products->store;

    FrameRun frames_run;
    frames_run.nft = nft;
    frames_run.nfft = setup.nfft;
    frames_run.nstep = nft;
    frames_run.window = setup.window.data();
    frames_run.detrend = Detrend::None;
    frames_run.first = 0;

    Ref shape_wanted;
    for (Py_ssize_t first = 0; first < total; first += batch) {
        const Py_ssize_t frames = total - first < batch ? total - first : batch;
        const Py_ssize_t shape[3] = {signals, frames, nft};
        shape_wanted = must(Py_BuildValue("(nnn)", signals, frames, nft));
        // 1.
        Ref segments = empty_array(st, shape, 3, complex ? st.complex128.get() : st.float64.get());
        {
            TypedView view;
            export_contiguous(view, segments.get(), complex ? kDoubleComplex : kDouble, signals * frames * nft);
            double* to = reinterpret_cast<double*>(view.data());
            // 2.
            Py_ssize_t length = -1;
            const Source* sources = inputs.again(length);
            check_length(length, n);
            describe(channels, before, sources, offset);
            for (Py_ssize_t s = 0; s < signals; ++s)
                for (Py_ssize_t k = 0; k < frames; ++k) {
                    const Py_ssize_t start = (first + k) * nstep;
                    double* row = to + (s * frames + k) * per_frame;
                    for (Py_ssize_t part = 0; part < per; ++part) {
                        const Channel& c = channels[s * per + part];
                        for (Py_ssize_t i = 0; i < nft; ++i) row[i * per + part] = stream_sample(c, start + i);
                    }
                }
        }
        // 3.
        PyObject* const args[] = {segments.get()};
        Ref result = must(common::compat::vectorcall(function.get(), args, 1, nullptr));
        Ref dtype;
        Ref out = as_array(st, result.get(), dtype);
        Ref shape_given = must(PyObject_GetAttrString(out.get(), "shape"));
        const int same = PyObject_RichCompareBool(shape_given.get(), shape_wanted.get(), Py_EQ);
        if (same < 0) fail();
        if (!same)
            refuse(PyExc_ValueError, "detrend must return its segments' shape %R, not %R", shape_wanted.get(),
                   shape_given.get());
        if (complex) {
            const char kind = dtype_kind(st, dtype.get());
            if (kind == 0 || !std::strchr("biufcO", kind))
                refuse(PyExc_TypeError, "detrend's result must hold numbers, not dtype %S", dtype.get());
            try {
                out = as_complex(st, out.get());
            } catch (const Failure&) {
                // An array of objects that are not numbers: complex() refused one.
                if (kind != 'O' || !PyErr_ExceptionMatches(PyExc_ValueError)) throw;
                PyErr_Clear();
                refuse(PyExc_TypeError, "detrend's result must hold numbers (in an array of dtype object)");
            }
        } else {
            out = real_values(st, out.get(), "detrend's result");
        }
        {
            TypedView view;
            export_strided(view, out.get());
            const Py_buffer& b = view.buffer();
            if (b.ndim != 3 || b.shape[0] != signals || b.shape[1] != frames || b.shape[2] != nft ||
                !common::has_element(b, complex ? kDoubleComplex : kDouble))
                refuse(PyExc_ValueError, "detrend's result did not convert to an array of its segments' shape");
            for (Py_ssize_t s = 0; s < signals; ++s)
                for (Py_ssize_t k = 0; k < frames; ++k)
                    for (Py_ssize_t i = 0; i < nft; ++i)
                        std::memcpy(&detrended[(s * frames + k) * per_frame + i * per],
                                    view.data() + s * b.strides[0] + k * b.strides[1] + i * b.strides[2],
                                    static_cast<size_t>(sample_bytes));
        }
        // 4.
        for (Py_ssize_t c = 0; c < count; ++c) {
            ours[c].pending = nullptr;
            ours[c].pending_length = 0;
            ours[c].source.data = reinterpret_cast<const char*>(detrended.data() + (c / per) * frames * per_frame) +
                                  (c % per) * static_cast<Py_ssize_t>(sizeof(double));
            ours[c].source.stride = sample_bytes;
            ours[c].source.element = Element::Float64;
            ours[c].source.swapped = false;
        }
        frames_run.frames = frames;
        if (stores) {
            Products products = *reduction.products;  // outlives the run
            products.store += static_cast<size_t>(first) * reduction.size;
            run_checked(frames_run, ours.data(), count, setup.threads, products_reduction(products, setup.nfft), sums);
        } else if (by_bins && first > 0) {
            run_checked(frames_run, ours.data(), count, setup.threads, reduction, more.data());
            for (size_t i = 0; i < reduction.size; ++i) sums[i] += more[i];
        } else {
            run_checked(frames_run, ours.data(), count, setup.threads, reduction, sums);
        }
    }
    // The pending samples are read from the inputs as they are now.
    shape_wanted.reset();
    Py_ssize_t length = -1;
    const Source* sources = inputs.again(length);
    check_length(length, n);
    describe(channels, before, sources, offset);
}

}  // namespace

thread_local int times_redone = 0;

const Source* NoInputs::again(Py_ssize_t&) const
{
    refuse(PyExc_TypeError, "this call takes no callable detrend");
}

const Source* RowsAgain::again(Py_ssize_t& length) const
{
    rows_.expose(channels_, name_);
    length = rows_.length();
    return rows_.sources();
}

const Source* ArraysAgain::again(Py_ssize_t& length) const
{
    arrays_.expose(channels_, complex_);
    length = arrays_.length();
    return arrays_.sources();
}

Pending run_frames(const Setup& setup, const Pending& before, const Source* sources, Py_ssize_t count, Py_ssize_t n,
                   const Reduction& reduction, double* sums, long long& frames, bool complex, const Inputs& inputs)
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
    describe(channels, before, sources, offset);

    bool interrupted = false;
    if (total > 0 && setup.detrend == DetrendGiven::Callable) {
        run_detrended(setup, before, offset, channels, n, total, reduction, sums, complex, inputs);
        frames += total;
    } else if (total > 0) {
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

const Source* PairAgain::again(Py_ssize_t& length) const
{
    x_.expose("x");
    y_.expose("y");
    length = x_.length() == y_.length() ? x_.length() : -1;
    sources_[0] = x_.source();
    sources_[1] = y_.source();
    return sources_;
}

Pending run_frames(const Setup& setup, const Pending& before, Samples& x, Samples& y, Py_ssize_t n, PairSums& sums)
{
    const Py_ssize_t nout = setup.nout;
    const Source sources[2] = {x.source(), y.source()};
    // The engine adds to one array: |X|^2, |Y|^2, then conj(X) Y.
    Buffer<double> added(static_cast<size_t>(4 * nout));
    long long frames = 0;
    Pending after = run_frames(setup, before, sources, 2, n, pair_reduction(setup.nfft), added.data(), frames, false,
                               PairAgain(x, y));
    for (Py_ssize_t j = 0; j < nout; ++j) {
        sums.xx[j] += added[j];
        sums.yy[j] += added[nout + j];
        sums.xy[j] += std::complex<double>(added[2 * nout + 2 * j], added[2 * nout + 2 * j + 1]);
    }
    sums.frames += frames;
    return after;
}

}  // namespace welch
