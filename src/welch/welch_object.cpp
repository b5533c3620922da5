// The Welch type: construction, feed, the attributes, the estimates, merge
// and pickling.
//
// In Python terms:
//
//     class Welch:
//         def __init__(self, estimator, detrend="constant", workers=1): ...
//         def feed(self, x, y) -> int: ...
//         def csd(self, scaling="density"): ...
//         def welch(self, scaling="density"): ...
//         def coherence(self): ...
//         def merge(self, other) -> Welch: ...
//         frames, XX, YY, XY, NFT, Nstep, Nout, rate, detrend, workers, f
#include "welch_object.hpp"

#include "arrays.hpp"
#include "estimator/compat.hpp"
#include "source.hpp"

#include <new>

namespace welch {

namespace {

WelchObject* as_welch(PyObject* self) { return reinterpret_cast<WelchObject*>(self); }

// numpy.fft.rfftfreq(NFT, 1 / rate): the frequencies of the bins.
Ref bin_frequencies(const ModuleState& st, const Setup& s)
{
    Ref nft = must(PyLong_FromSsize_t(s.nft));
    Ref spacing = must(PyFloat_FromDouble(1.0 / s.rate));
    PyObject* const args[] = {nft.get(), spacing.get()};
    return must(estimator::compat::vectorcall(st.rfftfreq.get(), args, 2, nullptr));
}

// The object's sums, pending samples and set-up, under its lock for as
// long as the Reading lives.
class Reading {
public:
    Reading(PyObject* self, const char* method)
        : held_(reinterpret_cast<WelchObject*>(self)->lock, method, Held::Reads)
    {
    }
    Held held_;
};

// Slots --------------------------------------------------------------------

PyObject* welch_new(PyTypeObject* type, PyObject* args, PyObject* kwargs)
{
    return guarded([&] {
        static char* names[] = {const_cast<char*>("estimator"), const_cast<char*>("detrend"),
                                const_cast<char*>("workers"), nullptr};
        ModuleState& st = state_of_type(type);
        PyObject *estimator = nullptr, *detrend = st.names.constant.get(), *workers = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO:Welch", names, &estimator, &detrend, &workers))
            fail();
        Core core;
        read_estimator(st, estimator, core.setup);
        core.setup.detrend = parse_detrend(st, detrend);
        if (workers) core.setup.threads = parse_workers(st, workers, core.setup.workers);
        return new_welch(st, std::move(core));
    });
}

void welch_dealloc(PyObject* self)
{
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    WelchObject* w = as_welch(self);
    w->core.~Core();
    if (w->lock.lock) PyThread_free_lock(w->lock.lock);
    w->lock.~ObjectLock();
    type->tp_free(self);
    Py_DECREF(type);
}

int welch_traverse(PyObject* self, visitproc visit, void* arg)
{
    Py_VISIT(Py_TYPE(self));
    return 0;
}

// Methods ------------------------------------------------------------------

PyObject* welch_feed(PyObject* self, PyObject* args, PyObject* kwargs)
{
    return guarded([&] {
        static char* names[] = {const_cast<char*>("x"), const_cast<char*>("y"), nullptr};
        PyObject *x_in, *y_in;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:feed", names, &x_in, &y_in)) fail();
        WelchObject* w = as_welch(self);
        const ModuleState& st = *w->state;
        // 1. The object's lock, then both signals converted before anything
        // else (their conversions, too, may call back into the object).
        Held held(w->lock, "Welch.feed", Held::Writes);
        Samples x, y;
        x.take(st, x_in, "x");
        y.take(st, y_in, "y");
        const Py_ssize_t n = x.length(), m = y.length();
        if (n != m) refuse(PyExc_ValueError, "x and y must have equal lengths, not %zd and %zd", n, m);
        // 2. The frames computed into local sums; 3. stored at the end.
        Core& c = w->core;
        Sums added(c.setup.nout);
        Pending after = run_frames(c.setup, c.pending, x, y, n, added);
        if (c.sums.frames > kFrameLimit - added.frames)
            refuse(PyExc_OverflowError, "Welch.feed: more than 2**62 frames");
        c.sums.add(added);
        c.pending = std::move(after);
        return must(PyLong_FromLongLong(added.frames));
    });
}

PyObject* parse_scaling_then(PyObject* self, PyObject* args, PyObject* kwargs, const char* format,
                             const char* method, Ref (*estimate)(const ModuleState&, const Core&, Scaling))
{
    return guarded([&] {
        const ModuleState& st = *as_welch(self)->state;
        static char* names[] = {const_cast<char*>("scaling"), nullptr};
        PyObject* scaling = st.names.density.get();
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, names, &scaling)) fail();
        Scaling how = parse_scaling(st, scaling);
        Reading reading(self, method);
        return estimate(st, as_welch(self)->core, how);
    });
}

PyObject* welch_csd(PyObject* self, PyObject* args, PyObject* kwargs)
{
    return parse_scaling_then(self, args, kwargs, "|O:csd", "Welch.csd", csd);
}

PyObject* welch_welch(PyObject* self, PyObject* args, PyObject* kwargs)
{
    return parse_scaling_then(self, args, kwargs, "|O:welch", "Welch.welch", welch);
}

PyObject* welch_coherence(PyObject* self, PyObject*)
{
    return guarded([&] {
        Reading reading(self, "Welch.coherence");
        return coherence(*as_welch(self)->state, as_welch(self)->core);
    });
}

PyObject* welch_merge(PyObject* self, PyObject* other)
{
    return guarded([&] {
        ModuleState& st = *as_welch(self)->state;
        if (Py_TYPE(other) != Py_TYPE(self) && !is_welch(other))  // the lookup only for another type
            refuse(PyExc_TypeError, "merge() needs a Welch object, not %.100s", Py_TYPE(other)->tp_name);
        const Core& a = as_welch(self)->core;
        const Core& b = as_welch(other)->core;
        if (!a.setup.compatible(b.setup))
            refuse(PyExc_ValueError,
                   "merge() needs accumulators of the same NFT, Nstep, window, detrend and rate");
        // Each object's sums copied under its own lock, one after the other:
        // two threads merging a with b and b with a cannot wait for each other.
        Core merged;
        merged.setup = a.setup;
        merged.f = a.f;
        {
            Reading reading(self, "Welch.merge");
            merged.sums = a.sums;
        }
        Sums others;
        {
            Reading reading(other, "Welch.merge");
            others = b.sums;
        }
        if (merged.sums.frames > kFrameLimit - others.frames)
            refuse(PyExc_OverflowError, "merge(): more than 2**62 frames");
        merged.sums.add(others);
        return new_welch(st, std::move(merged));
    });
}

PyObject* welch_reduce(PyObject* self, PyObject*)
{
    return guarded([&] {
        Reading reading(self, "Welch.__reduce__");
        return reduce(as_welch(self));
    });
}

PyObject* welch_setstate(PyObject* self, PyObject* state)
{
    return guarded([&] {
        // Its conversions, too, may call back into the object.
        Held held(as_welch(self)->lock, "Welch.__setstate__", Held::Writes);
        set_state(as_welch(self), state);
        return Ref::borrow(Py_None);
    });
}

// Attributes ---------------------------------------------------------------

// The set-up and f never change: they are read without the lock.
const Core& core_of(PyObject* self) { return as_welch(self)->core; }

PyObject* size_attribute(Py_ssize_t n) { return PyLong_FromSsize_t(n); }

PyObject* get_frames(PyObject* self, void*)
{
    return guarded([&] {
        Reading reading(self, "Welch.frames");
        return must(PyLong_FromLongLong(core_of(self).sums.frames));
    });
}

PyObject* get_nft(PyObject* self, void*) { return size_attribute(core_of(self).setup.nft); }
PyObject* get_nstep(PyObject* self, void*) { return size_attribute(core_of(self).setup.nstep); }
PyObject* get_nout(PyObject* self, void*) { return size_attribute(core_of(self).setup.nout); }
PyObject* get_workers(PyObject* self, void*) { return size_attribute(core_of(self).setup.workers); }
PyObject* get_rate(PyObject* self, void*) { return PyFloat_FromDouble(core_of(self).setup.rate); }

PyObject* get_detrend(PyObject* self, void*)
{
    return guarded([&] { return detrend_object(*as_welch(self)->state, core_of(self).setup.detrend); });
}

PyObject* get_xx(PyObject* self, void*)
{
    return guarded([&] {
        Reading reading(self, "Welch.XX");
        return float_array(*as_welch(self)->state, core_of(self).sums.xx.data(), core_of(self).setup.nout);
    });
}

PyObject* get_yy(PyObject* self, void*)
{
    return guarded([&] {
        Reading reading(self, "Welch.YY");
        return float_array(*as_welch(self)->state, core_of(self).sums.yy.data(), core_of(self).setup.nout);
    });
}

PyObject* get_xy(PyObject* self, void*)
{
    return guarded([&] {
        Reading reading(self, "Welch.XY");
        return complex_array(*as_welch(self)->state, core_of(self).sums.xy.data(), core_of(self).setup.nout);
    });
}

// A new array each time, as XX is: the object's frequencies stay its own.
PyObject* get_f(PyObject* self, void*)
{
    return guarded([&] { return float_array(*as_welch(self)->state, core_of(self).f.data(), core_of(self).setup.nout); });
}

// Type spec ----------------------------------------------------------------

PyMethodDef methods[] = {
    {"feed", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(welch_feed)),
     METH_VARARGS | METH_KEYWORDS,
     "feed($self, x, y)\n--\n\nAdds every frame that the samples fed so far complete; returns how many."},
    {"csd", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(welch_csd)),
     METH_VARARGS | METH_KEYWORDS,
     "csd($self, scaling='density')\n--\n\nThe averaged one-sided cross spectral density: (f, Pxy)."},
    {"welch", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(welch_welch)),
     METH_VARARGS | METH_KEYWORDS,
     "welch($self, scaling='density')\n--\n\nThe averaged one-sided power spectra: (f, Pxx, Pyy)."},
    {"coherence", welch_coherence, METH_NOARGS,
     "coherence($self, /)\n--\n\nThe magnitude-squared coherence: (f, Cxy)."},
    {"merge", welch_merge, METH_O,
     "merge($self, other, /)\n--\n\nA new accumulator holding the sums and frames of both, nothing pending."},
    {"__reduce__", welch_reduce, METH_NOARGS, nullptr},
    {"__setstate__", welch_setstate, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef getset[] = {
    {"frames", get_frames, nullptr, "The number of frames added.", nullptr},
    {"XX", get_xx, nullptr, "The sum over frames of |X_k|^2 (a copy).", nullptr},
    {"YY", get_yy, nullptr, "The sum over frames of |Y_k|^2 (a copy).", nullptr},
    {"XY", get_xy, nullptr, "The sum over frames of conj(X_k) Y_k (a copy).", nullptr},
    {"NFT", get_nft, nullptr, "The frame length.", nullptr},
    {"Nstep", get_nstep, nullptr, "The hop between frame starts.", nullptr},
    {"Nout", get_nout, nullptr, "The number of one-sided bins, NFT // 2 + 1.", nullptr},
    {"rate", get_rate, nullptr, "The sampling rate.", nullptr},
    {"detrend", get_detrend, nullptr, "'constant', 'linear', False or None.", nullptr},
    {"workers", get_workers, nullptr, "The workers argument, as scipy.fft takes it.", nullptr},
    {"f", get_f, nullptr, "The bin frequencies (a copy).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(welch_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(welch_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(welch_traverse)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {Py_tp_doc, const_cast<char*>(
                    "Welch(estimator, detrend='constant', workers=1)\n--\n\n"
                    "Accumulates the auto- and cross-spectra of two signals by Welch's method,\n"
                    "frame by frame (frame k covers samples k*Nstep to k*Nstep+NFT-1 of the\n"
                    "stream), with the set-up (NFT, Nstep, Nout, window, rate) of an estimator.\n"
                    "\n"
                    "Two threads may use one object: each call waits for the other's.  Pickles\n"
                    "mid-stream, pending samples included.")},
    {0, nullptr},
};

PyType_Spec spec = {"tarvex_welch.Welch", sizeof(WelchObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
                    slots};

}  // namespace

Ref make_welch_type(PyObject* module)
{
    return must(estimator::compat::type_from_module_and_spec(module, &spec));
}

Ref new_welch(ModuleState& st, Core&& core)
{
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(st.welch_type.get());
    if (core.sums.xx.size() != static_cast<size_t>(core.setup.nout)) core.sums = Sums(core.setup.nout);
    if (core.f.empty()) {
        Ref f = bin_frequencies(st, core.setup);
        core.f = float_values(st, f.get(), core.setup.nout, "f");
    }
    Ref obj = must(type->tp_alloc(type, 0));
    // Made in place before anything can fail (moving a Core cannot), so
    // that dealloc always finds both.
    WelchObject* w = as_welch(obj.get());
    new (&w->core) Core(std::move(core));
    new (&w->lock) ObjectLock();
    w->state = &st;
    w->lock.lock = PyThread_allocate_lock();
    if (!w->lock.lock) {
        PyErr_NoMemory();
        fail();
    }
    return obj;
}

}  // namespace welch
