// Pickling.  Welch(namespace, detrend, workers) rebuilds a pair's set-up and
// the state tuple (frames, XX, YY, XY, pending x, pending y, skip) the
// rest; WelchMatrix(namespace, channels, detrend, workers) a matrix's, and
// (frames, S, pending, skip) the rest, S of shape (C, C, Nout) and the
// pending samples of shape (C, held).  The set-up, the frame count and the
// pending samples are read and checked alike for both.
#include "matrix_object.hpp"
#include "welch_object.hpp"

#include "arrays.hpp"
#include "estimator/integers.hpp"

#include <cstring>

namespace welch {

namespace {

constexpr Py_ssize_t kStateItems = 7;
constexpr Py_ssize_t kMatrixItems = 4;

Ref size_object(Py_ssize_t n) { return must(PyLong_FromSsize_t(n)); }

Ref set_up_namespace(const ModuleState& st, const Setup& s)
{
    Ref kwargs = must(PyDict_New());
    Ref nft = size_object(s.nft), nstep = size_object(s.nstep), nout = size_object(s.nout);
    Ref window = float_array(st, s.window.data(), s.nft);
    Ref rate = must(PyFloat_FromDouble(s.rate));
    must_ok(PyDict_SetItem(kwargs.get(), st.names.NFT.get(), nft.get()));
    must_ok(PyDict_SetItem(kwargs.get(), st.names.Nstep.get(), nstep.get()));
    must_ok(PyDict_SetItem(kwargs.get(), st.names.Nout.get(), nout.get()));
    must_ok(PyDict_SetItem(kwargs.get(), st.names.window.get(), window.get()));
    must_ok(PyDict_SetItem(kwargs.get(), st.names.rate.get(), rate.get()));
    Ref no_args = must(PyTuple_New(0));
    return must(PyObject_Call(st.namespace_type.get(), no_args.get(), kwargs.get()));
}

// A count of the state tuple, named "state: <name>" in messages.
Py_ssize_t count_of(PyObject* value, const char* name)
{
    char named[32];
    PyOS_snprintf(named, sizeof named, "state: %s", name);
    return estimator::integer_argument(value, named, 0);
}

long long frames_of(PyObject* value)
{
    Py_ssize_t frames = count_of(value, "frames");
    if (frames > kFrameLimit) refuse(PyExc_ValueError, "state: frames must not exceed 2**62, not %zd", frames);
    return frames;
}

// The pending samples and the gap of a stream, checked against its set-up.
void check_pending(const Setup& s, const Pending& pending, const char* shape)
{
    if (pending.held >= s.nft)
        refuse(PyExc_ValueError, "state: the pending samples must be %s shorter than NFT = %zd", shape, s.nft);
    if (pending.skip >= s.nstep || (pending.skip > 0 && pending.held > 0))
        refuse(PyExc_ValueError, "state: skip must be below Nstep = %zd, and 0 while samples are pending",
               s.nstep);
}

}  // namespace

Ref reduce(WelchObject* self)
{
    const ModuleState& st = *self->state;
    const Core& c = *self->core;
    Ref estimator = set_up_namespace(st, c.setup);
    Ref detrend = detrend_object(st, c.setup.detrend);
    Ref workers = size_object(c.setup.workers);
    Ref args = must(PyTuple_Pack(3, estimator.get(), detrend.get(), workers.get()));

    Ref frames = must(PyLong_FromLongLong(c.sums.frames));
    Ref xx = float_array(st, c.sums.xx.data(), c.setup.nout);
    Ref yy = float_array(st, c.sums.yy.data(), c.setup.nout);
    Ref xy = complex_array(st, c.sums.xy.data(), c.setup.nout);
    Ref px = float_array(st, c.pending.row(0), c.pending.held);
    Ref py = float_array(st, c.pending.row(1), c.pending.held);
    Ref skip = size_object(c.pending.skip);
    Ref state = must(PyTuple_Pack(kStateItems, frames.get(), xx.get(), yy.get(), xy.get(), px.get(),
                                   py.get(), skip.get()));
    return must(PyTuple_Pack(3, reinterpret_cast<PyObject*>(Py_TYPE(self)), args.get(), state.get()));
}

void set_state(WelchObject* self, PyObject* state)
{
    if (!PyTuple_Check(state) || PyTuple_GET_SIZE(state) != kStateItems)
        refuse(PyExc_TypeError, "state must be a tuple of %zd items", kStateItems);
    // The tuple cannot change; its items are converted one by one into
    // local storage, then stored together.
    const ModuleState& st = *self->state;
    const Setup& s = self->core->setup;
    const long long frames = frames_of(PyTuple_GET_ITEM(state, 0));
    Sums sums(0);
    sums.xx = float_values(st, PyTuple_GET_ITEM(state, 1), s.nout, "XX");
    sums.yy = float_values(st, PyTuple_GET_ITEM(state, 2), s.nout, "YY");
    sums.xy = complex_values(st, PyTuple_GET_ITEM(state, 3), s.nout, "XY");
    sums.frames = frames;
    Buffer<double> x = float_values(st, PyTuple_GET_ITEM(state, 4), -1, "pending x");
    Buffer<double> y = float_values(st, PyTuple_GET_ITEM(state, 5), -1, "pending y");
    Pending pending;
    pending.skip = count_of(PyTuple_GET_ITEM(state, 6), "skip");
    pending.held = static_cast<Py_ssize_t>(x.size());
    if (x.size() != y.size())
        refuse(PyExc_ValueError, "state: the pending samples must be two equal runs shorter than NFT = %zd",
               s.nft);
    check_pending(s, pending, "two equal runs");
    pending.samples = Buffer<double>(2 * x.size());
    for (size_t k = 0; k < x.size(); ++k) {
        pending.samples[k] = x[k];
        pending.samples[x.size() + k] = y[k];
    }
    if (self->busy)
        refuse(PyExc_RuntimeError, "Welch.__setstate__: the object is being fed in another thread");
    self->core->sums = std::move(sums);
    self->core->pending = std::move(pending);
}

Ref reduce(MatrixObject* self)
{
    const ModuleState& st = *self->state;
    const MatrixCore& c = *self->core;
    const Py_ssize_t C = c.sums.channels;
    Ref estimator = set_up_namespace(st, c.setup);
    Ref channels = size_object(C);
    Ref detrend = detrend_object(st, c.setup.detrend);
    Ref workers = size_object(c.setup.workers);
    Ref args = must(PyTuple_Pack(4, estimator.get(), channels.get(), detrend.get(), workers.get()));

    Ref frames = must(PyLong_FromLongLong(c.sums.frames));
    Ref s = matrix_array(st, c.sums);
    const Py_ssize_t shape[] = {C, c.pending.held};
    Ref pending = empty_array(st, shape, 2, st.float64.get());
    {
        TypedView view;
        export_contiguous(view, pending.get(), kDouble, C * c.pending.held);
        if (C * c.pending.held > 0)
            std::memcpy(view.data(), c.pending.samples.data(), sizeof(double) * C * c.pending.held);
    }
    Ref skip = size_object(c.pending.skip);
    Ref state = must(PyTuple_Pack(kMatrixItems, frames.get(), s.get(), pending.get(), skip.get()));
    return must(PyTuple_Pack(3, reinterpret_cast<PyObject*>(Py_TYPE(self)), args.get(), state.get()));
}

void set_state(MatrixObject* self, PyObject* state)
{
    if (!PyTuple_Check(state) || PyTuple_GET_SIZE(state) != kMatrixItems)
        refuse(PyExc_TypeError, "state must be a tuple of %zd items", kMatrixItems);
    const ModuleState& st = *self->state;
    const Setup& s = self->core->setup;
    const Py_ssize_t C = self->core->sums.channels;
    const long long frames = frames_of(PyTuple_GET_ITEM(state, 0));
    Pending pending;
    pending.skip = count_of(PyTuple_GET_ITEM(state, 3), "skip");
    Ref rows = real_rows(st, PyTuple_GET_ITEM(state, 2), C, "state: pending");
    {
        TypedView view;
        export_strided(view, rows.get());
        const Py_buffer& b = view.buffer();
        pending.held = b.shape[1];
        check_pending(s, pending, "(channels, n) with n");
        pending.samples = Buffer<double>(static_cast<size_t>(C * pending.held));
        for (Py_ssize_t c = 0; c < C; ++c)
            for (Py_ssize_t k = 0; k < pending.held; ++k)
                std::memcpy(&pending.samples[c * pending.held + k], view.data() + c * b.strides[0] + k * b.strides[1],
                            sizeof(double));
    }
    MatrixSums sums = matrix_from_array(st, PyTuple_GET_ITEM(state, 1), C, s.nout);
    sums.frames = frames;
    if (self->busy)
        refuse(PyExc_RuntimeError, "WelchMatrix.__setstate__: the object is being fed in another thread");
    self->core->sums = std::move(sums);
    self->core->pending = std::move(pending);
}

}  // namespace welch
