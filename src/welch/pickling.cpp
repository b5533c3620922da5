// Pickling: Welch(namespace, detrend, workers) rebuilds the set-up, and the
// state tuple (frames, XX, YY, XY, pending x, pending y, skip) the rest.
#include "welch_object.hpp"

#include "arrays.hpp"
#include "estimator/integers.hpp"

namespace welch {

namespace {

constexpr Py_ssize_t kStateItems = 7;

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
    const Py_ssize_t pending = static_cast<Py_ssize_t>(c.pending.x.size());
    Ref px = float_array(st, c.pending.x.data(), pending);
    Ref py = float_array(st, c.pending.y.data(), pending);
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
    Py_ssize_t frames = count_of(PyTuple_GET_ITEM(state, 0), "frames");
    if (frames > kFrameLimit) refuse(PyExc_ValueError, "state: frames must not exceed 2**62, not %zd", frames);
    Sums sums(0);
    sums.xx = float_values(st, PyTuple_GET_ITEM(state, 1), s.nout, "XX");
    sums.yy = float_values(st, PyTuple_GET_ITEM(state, 2), s.nout, "YY");
    sums.xy = complex_values(st, PyTuple_GET_ITEM(state, 3), s.nout, "XY");
    sums.frames = frames;
    Pending pending;
    pending.x = float_values(st, PyTuple_GET_ITEM(state, 4), -1, "pending x");
    pending.y = float_values(st, PyTuple_GET_ITEM(state, 5), -1, "pending y");
    pending.skip = count_of(PyTuple_GET_ITEM(state, 6), "skip");
    const Py_ssize_t held = static_cast<Py_ssize_t>(pending.x.size());
    if (held != static_cast<Py_ssize_t>(pending.y.size()) || held >= s.nft)
        refuse(PyExc_ValueError, "state: the pending samples must be two equal runs shorter than NFT = %zd",
               s.nft);
    if (pending.skip >= s.nstep || (pending.skip > 0 && held > 0))
        refuse(PyExc_ValueError, "state: skip must be below Nstep = %zd, and 0 while samples are pending",
               s.nstep);
    if (self->busy)
        refuse(PyExc_RuntimeError, "Welch.__setstate__: the object is being fed in another thread");
    self->core->sums = std::move(sums);
    self->core->pending = std::move(pending);
}

}  // namespace welch
