// Pickling: Welch(namespace, detrend, workers) rebuilds the set-up, and the
// state tuple (frames, XX, YY, XY, pending x, pending y, skip) the rest.
#include "state.hpp"

#include "arrays.hpp"
#include "refuse.hpp"

namespace welch {

namespace {

// reduce packs this many items and set_state demands the same number, reading them by position, so
// a change to the tuple has to be made in both.
constexpr Py_ssize_t kStateItems = 7;

Ref size_object(Py_ssize_t n) { return owned(PyLong_FromSsize_t(n)); }

Ref set_up_namespace(const Setup& s)
{
    Ref kwargs = owned(PyDict_New());
    Ref nft = size_object(s.nft), nstep = size_object(s.nstep), nout = size_object(s.nout);
    Ref window = float_array(s.window.data(), s.nft);
    Ref rate = owned(PyFloat_FromDouble(s.rate));
    ok(PyDict_SetItem(kwargs.get(), lib.NFT.get(), nft.get()));
    ok(PyDict_SetItem(kwargs.get(), lib.Nstep.get(), nstep.get()));
    ok(PyDict_SetItem(kwargs.get(), lib.Nout.get(), nout.get()));
    ok(PyDict_SetItem(kwargs.get(), lib.window.get(), window.get()));
    ok(PyDict_SetItem(kwargs.get(), lib.rate.get(), rate.get()));
    // PyObject_Call needs a real tuple for the positional arguments, even when all of them go by
    // keyword.
    Ref no_args = owned(PyTuple_New(0));
    return owned(PyObject_Call(lib.namespace_type.get(), no_args.get(), kwargs.get()));
}

// PyNumber_Index takes an int or an object with __index__, so a float such as 3.0 raises TypeError
// instead of being truncated. It may run Python code.
Py_ssize_t count_of(PyObject* value, const char* name)
{
    Ref index = owned(PyNumber_Index(value));
    Py_ssize_t n = PyLong_AsSsize_t(index.get());
    // -1 is both the error return and a possible value: only a set exception, as on overflow, ends
    // here, while a genuine -1 goes on to the ValueError below.
    if (n == -1 && PyErr_Occurred()) failed();
    if (n < 0) refuse(PyExc_ValueError, "state: %s must not be negative, not %zd", name, n);
    return n;
}

}  // namespace

Ref reduce(WelchObject* self)
{
    const Core& c = *self->core;
    Ref estimator = set_up_namespace(c.setup);
    Ref detrend = detrend_object(c.setup.detrend);
    Ref workers = size_object(c.setup.workers);
    Ref args = owned(PyTuple_Pack(3, estimator.get(), detrend.get(), workers.get()));

    Ref frames = owned(PyLong_FromLongLong(c.sums.frames));
    Ref xx = float_array(c.sums.xx.data(), c.setup.nout);
    Ref yy = float_array(c.sums.yy.data(), c.setup.nout);
    Ref xy = complex_array(c.sums.xy.data(), c.setup.nout);
    // The length of x serves for y too, as set_state accepts only equal runs.
    const Py_ssize_t pending = static_cast<Py_ssize_t>(c.pending.x.size());
    Ref px = float_array(c.pending.x.data(), pending);
    Ref py = float_array(c.pending.y.data(), pending);
    Ref skip = size_object(c.pending.skip);
    Ref state = owned(PyTuple_Pack(kStateItems, frames.get(), xx.get(), yy.get(), xy.get(), px.get(),
                                   py.get(), skip.get()));
    // The object's actual type goes into the tuple, so an instance of a subclass is rebuilt as
    // that subclass.
    return owned(PyTuple_Pack(3, reinterpret_cast<PyObject*>(Py_TYPE(self)), args.get(), state.get()));
}

void set_state(WelchObject* self, PyObject* state)
{
    if (!PyTuple_Check(state) || PyTuple_GET_SIZE(state) != kStateItems)
        refuse(PyExc_TypeError, "state must be a tuple of %zd items", kStateItems);
    // The tuple cannot change; its items are converted one by one into
    // local storage, then stored together.
    const Setup& s = self->core->setup;
    Py_ssize_t frames = count_of(PyTuple_GET_ITEM(state, 0), "frames");
    if (frames > kFrameLimit) refuse(PyExc_ValueError, "state: frames must not exceed 2**62, not %zd", frames);
    Sums sums(0);
    sums.xx = float_values(PyTuple_GET_ITEM(state, 1), s.nout, "XX");
    sums.yy = float_values(PyTuple_GET_ITEM(state, 2), s.nout, "YY");
    sums.xy = complex_values(PyTuple_GET_ITEM(state, 3), s.nout, "XY");
    sums.frames = frames;
    Pending pending;
    // The bin count fixes the length of the sums, but a pending run has no set length: -1 stands
    // in its place and the lengths are checked below.
    pending.x = float_values(PyTuple_GET_ITEM(state, 4), -1, "pending x");
    pending.y = float_values(PyTuple_GET_ITEM(state, 5), -1, "pending y");
    pending.skip = count_of(PyTuple_GET_ITEM(state, 6), "skip");
    const Py_ssize_t held = static_cast<Py_ssize_t>(pending.x.size());
    // With NFT = 256, runs of 0 to 255 samples pass; 256 would already make a whole frame.
    if (held != static_cast<Py_ssize_t>(pending.y.size()) || held >= s.nft)
        refuse(PyExc_ValueError, "state: the pending samples must be two equal runs shorter than NFT = %zd",
               s.nft);
    // With Nstep = 10, a skip of 6 passes when nothing is pending, but a skip of 10, or of 6 with
    // 2 samples held, is refused.
    if (pending.skip >= s.nstep || (pending.skip > 0 && held > 0))
        refuse(PyExc_ValueError, "state: skip must be below Nstep = %zd, and 0 while samples are pending",
               s.nstep);
    // Tested after the conversions, since Python code run by them could let another thread start a
    // feed; from here to the stores no Python code runs.
    if (self->busy)
        refuse(PyExc_RuntimeError, "Welch.__setstate__: the object is being fed in another thread");
    self->core->sums = std::move(sums);
    self->core->pending = std::move(pending);
}

}  // namespace welch
