// The WelchMatrix type: construction, feed, the attributes, the estimates,
// merge and pickling.  It reads its set-up, scales its estimates, pickles
// its pending samples and runs its frames as Welch does; only its sums (the
// matrix) and their reduction (products.cpp) are its own.
//
// In Python terms:
//
//     class WelchMatrix:
//         def __init__(self, estimator, channels, detrend="constant", workers=1): ...
//         def feed(self, X) -> int: ...              # X of shape (channels, n)
//         def csd(self, scaling="density"): ...      # (f, P), P (C, C, Nout)
//         def welch(self, scaling="density"): ...    # (f, P), P (C, Nout)
//         def coherence(self): ...                   # (f, Coh), (C, C, Nout)
//         def merge(self, other) -> WelchMatrix: ...
//         S, frames, channels, NFT, Nstep, Nout, rate, detrend, workers, f
#include "matrix_object.hpp"

#include "arrays.hpp"
#include "estimator/compat.hpp"
#include "products.hpp"
#include "source.hpp"

#include <new>

namespace welch {

namespace {

MatrixObject* as_matrix(PyObject* self) { return reinterpret_cast<MatrixObject*>(self); }

Py_ssize_t parse_channels(PyObject* value)
{
    if (!PyLong_Check(value) || PyBool_Check(value))
        refuse(PyExc_ValueError, "channels must be an int of at least 1, not %.100s", Py_TYPE(value)->tp_name);
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (n == -1 && PyErr_Occurred()) fail();
    if (overflow < 0 || (!overflow && n < 1))
        refuse(PyExc_ValueError, "channels must be at least 1, not %R", value);
    if (overflow > 0 || n > kMostChannels)
        refuse(PyExc_ValueError, "channels must be at most %zd, not %R", kMostChannels, value);
    return static_cast<Py_ssize_t>(n);
}

// The object's sums, pending samples and set-up, under its lock for as
// long as the Reading lives.
class Reading {
public:
    Reading(PyObject* self, const char* method) : held_(as_matrix(self)->lock, method, Held::Reads) {}
    Held held_;
};

// Slots --------------------------------------------------------------------

PyObject* matrix_new(PyTypeObject* type, PyObject* args, PyObject* kwargs)
{
    return guarded([&] {
        static char* names[] = {const_cast<char*>("estimator"), const_cast<char*>("channels"),
                                const_cast<char*>("detrend"), const_cast<char*>("workers"), nullptr};
        ModuleState& st = state_of_type(type);
        PyObject *estimator = nullptr, *channels_in = nullptr, *detrend = st.names.constant.get(), *workers = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|OO:WelchMatrix", names, &estimator, &channels_in,
                                         &detrend, &workers))
            fail();
        MatrixCore core;
        read_estimator(st, estimator, core.setup);
        const Py_ssize_t channels = parse_channels(channels_in);
        core.setup.detrend = parse_detrend(st, detrend);
        if (workers) core.setup.threads = parse_workers(st, workers, core.setup.workers);
        return new_matrix(st, std::move(core), channels);
    });
}

void matrix_dealloc(PyObject* self)
{
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    MatrixObject* m = as_matrix(self);
    m->core.~MatrixCore();
    if (m->lock.lock) PyThread_free_lock(m->lock.lock);
    m->lock.~ObjectLock();
    type->tp_free(self);
    Py_DECREF(type);
}

int matrix_traverse(PyObject* self, visitproc visit, void* arg)
{
    Py_VISIT(Py_TYPE(self));
    return 0;
}

// Methods ------------------------------------------------------------------

PyObject* matrix_feed(PyObject* self, PyObject* args, PyObject* kwargs)
{
    return guarded([&] {
        static char* names[] = {const_cast<char*>("X"), nullptr};
        PyObject* x_in;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:feed", names, &x_in)) fail();
        MatrixObject* m = as_matrix(self);
        const ModuleState& st = *m->state;
        // 1. The object's lock, then the signals converted before anything
        // else (their conversion, too, may call back into the object).
        Held held(m->lock, "WelchMatrix.feed", Held::Writes);
        MatrixCore& c = m->core;
        const Py_ssize_t C = c.sums.channels;
        Rows x;
        x.take(st, x_in, C, "X");
        // 2. The frames computed into local sums; 3. stored at the end.
        MatrixSums added(C, c.setup.nout);
        Pending after = run_frames(c.setup, c.pending, x.sources(), C, x.length(),
                                   matrix_reduction(st, C, c.setup.nout), reinterpret_cast<double*>(added.s.data()),
                                   added.frames);
        if (c.sums.frames > kFrameLimit - added.frames)
            refuse(PyExc_OverflowError, "WelchMatrix.feed: more than 2**62 frames");
        c.sums.add(added);
        c.pending = std::move(after);
        return must(PyLong_FromLongLong(added.frames));
    });
}

PyObject* parse_scaling_then(PyObject* self, PyObject* args, PyObject* kwargs, const char* format,
                             const char* method, Ref (*estimate)(const ModuleState&, const MatrixCore&, Scaling))
{
    return guarded([&] {
        static char* names[] = {const_cast<char*>("scaling"), nullptr};
        const ModuleState& st = *as_matrix(self)->state;
        PyObject* scaling = st.names.density.get();
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, names, &scaling)) fail();
        Scaling how = parse_scaling(st, scaling);
        Reading reading(self, method);
        return estimate(st, as_matrix(self)->core, how);
    });
}

PyObject* matrix_csd_method(PyObject* self, PyObject* args, PyObject* kwargs)
{
    return parse_scaling_then(self, args, kwargs, "|O:csd", "WelchMatrix.csd", matrix_csd);
}

PyObject* matrix_welch_method(PyObject* self, PyObject* args, PyObject* kwargs)
{
    return parse_scaling_then(self, args, kwargs, "|O:welch", "WelchMatrix.welch", matrix_welch);
}

PyObject* matrix_coherence_method(PyObject* self, PyObject*)
{
    return guarded([&] {
        Reading reading(self, "WelchMatrix.coherence");
        return matrix_coherence(*as_matrix(self)->state, as_matrix(self)->core);
    });
}

PyObject* matrix_merge(PyObject* self, PyObject* other)
{
    return guarded([&] {
        ModuleState& st = *as_matrix(self)->state;
        if (Py_TYPE(other) != Py_TYPE(self) && !is_matrix(other))  // the lookup only for another type
            refuse(PyExc_TypeError, "merge() needs a WelchMatrix object, not %.100s", Py_TYPE(other)->tp_name);
        const MatrixCore& a = as_matrix(self)->core;
        const MatrixCore& b = as_matrix(other)->core;
        if (!a.setup.compatible(b.setup))
            refuse(PyExc_ValueError,
                   "merge() needs accumulators of the same NFT, Nstep, window, detrend and rate");
        // Each object's sums copied under its own lock, one after the other:
        // two threads merging a with b and b with a cannot wait for each other.
        MatrixCore merged;
        merged.setup = a.setup;
        merged.f = a.f;
        {
            Reading reading(self, "WelchMatrix.merge");
            merged.sums = a.sums;
        }
        MatrixSums others;
        {
            Reading reading(other, "WelchMatrix.merge");
            others = b.sums;
        }
        if (merged.sums.channels != others.channels)
            refuse(PyExc_ValueError, "merge() needs accumulators of the same channels, not %zd and %zd",
                   merged.sums.channels, others.channels);
        if (merged.sums.frames > kFrameLimit - others.frames)
            refuse(PyExc_OverflowError, "merge(): more than 2**62 frames");
        merged.sums.add(others);
        const Py_ssize_t channels = merged.sums.channels;
        return new_matrix(st, std::move(merged), channels);
    });
}

PyObject* matrix_reduce(PyObject* self, PyObject*)
{
    return guarded([&] {
        Reading reading(self, "WelchMatrix.__reduce__");
        return reduce(as_matrix(self));
    });
}

PyObject* matrix_setstate(PyObject* self, PyObject* state)
{
    return guarded([&] {
        // Its conversions, too, may call back into the object.
        Held held(as_matrix(self)->lock, "WelchMatrix.__setstate__", Held::Writes);
        set_state(as_matrix(self), state);
        return Ref::borrow(Py_None);
    });
}

// Attributes ---------------------------------------------------------------

// The set-up and f never change: they are read without the lock.
const MatrixCore& core_of(PyObject* self) { return as_matrix(self)->core; }

PyObject* size_attribute(Py_ssize_t n) { return PyLong_FromSsize_t(n); }

PyObject* get_frames(PyObject* self, void*)
{
    return guarded([&] {
        Reading reading(self, "WelchMatrix.frames");
        return must(PyLong_FromLongLong(core_of(self).sums.frames));
    });
}

// The channel count is kept with the sums, which __setstate__ replaces
// (with as many channels): read under the lock as they are.
PyObject* get_channels(PyObject* self, void*)
{
    return guarded([&] {
        Reading reading(self, "WelchMatrix.channels");
        return must(PyLong_FromSsize_t(core_of(self).sums.channels));
    });
}

PyObject* get_nft(PyObject* self, void*) { return size_attribute(core_of(self).setup.nft); }
PyObject* get_nstep(PyObject* self, void*) { return size_attribute(core_of(self).setup.nstep); }
PyObject* get_nout(PyObject* self, void*) { return size_attribute(core_of(self).setup.nout); }
PyObject* get_workers(PyObject* self, void*) { return size_attribute(core_of(self).setup.workers); }
PyObject* get_rate(PyObject* self, void*) { return PyFloat_FromDouble(core_of(self).setup.rate); }

PyObject* get_detrend(PyObject* self, void*)
{
    return guarded([&] { return detrend_object(*as_matrix(self)->state, core_of(self).setup.detrend); });
}

PyObject* get_s(PyObject* self, void*)
{
    return guarded([&] {
        Reading reading(self, "WelchMatrix.S");
        return matrix_array(*as_matrix(self)->state, core_of(self).sums);
    });
}

// A new array each time, as S is: the object's frequencies stay its own.
PyObject* get_f(PyObject* self, void*)
{
    return guarded([&] {
        return float_array(*as_matrix(self)->state, core_of(self).f.data(), core_of(self).setup.nout);
    });
}

// Type spec ----------------------------------------------------------------

PyMethodDef methods[] = {
    {"feed", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(matrix_feed)),
     METH_VARARGS | METH_KEYWORDS,
     "feed($self, X)\n--\n\nAdds every frame that the samples fed so far complete (X of shape\n"
     "(channels, n), time along the last axis); returns how many."},
    {"csd", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(matrix_csd_method)),
     METH_VARARGS | METH_KEYWORDS,
     "csd($self, scaling='density')\n--\n\nThe averaged one-sided cross spectral densities of every pair: (f, P),\n"
     "P[i, j] that of channels i and j, P of shape (channels, channels, Nout)."},
    {"welch", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(matrix_welch_method)),
     METH_VARARGS | METH_KEYWORDS,
     "welch($self, scaling='density')\n--\n\nThe averaged one-sided power spectra of every channel: (f, P),\n"
     "P of shape (channels, Nout)."},
    {"coherence", matrix_coherence_method, METH_NOARGS,
     "coherence($self, /)\n--\n\nThe magnitude-squared coherence of every pair: (f, Coh), Coh of shape\n"
     "(channels, channels, Nout)."},
    {"merge", matrix_merge, METH_O,
     "merge($self, other, /)\n--\n\nA new accumulator holding the sums and frames of both, nothing pending."},
    {"__reduce__", matrix_reduce, METH_NOARGS, nullptr},
    {"__setstate__", matrix_setstate, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef getset[] = {
    {"S", get_s, nullptr,
     "The sums over frames of conj(F_i) F_j, shape (channels, channels, Nout) (a copy).", nullptr},
    {"frames", get_frames, nullptr, "The number of frames added.", nullptr},
    {"channels", get_channels, nullptr, "The number of channels.", nullptr},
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
    {Py_tp_new, reinterpret_cast<void*>(matrix_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(matrix_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(matrix_traverse)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {Py_tp_doc, const_cast<char*>(
                    "WelchMatrix(estimator, channels, detrend='constant', workers=1)\n--\n\n"
                    "Accumulates the cross-spectral matrix of `channels` signals by Welch's method,\n"
                    "frame by frame (frame k covers samples k*Nstep to k*Nstep+NFT-1 of each\n"
                    "channel's stream), with the set-up (NFT, Nstep, Nout, window, rate) of an\n"
                    "estimator.\n"
                    "\n"
                    "Two threads may use one object: each call waits for the other's.  Pickles\n"
                    "mid-stream, pending samples included.")},
    {0, nullptr},
};

PyType_Spec spec = {"tarvex_welch.WelchMatrix", sizeof(MatrixObject), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};

}  // namespace

Ref make_matrix_type(PyObject* module)
{
    return must(estimator::compat::type_from_module_and_spec(module, &spec));
}

Ref new_matrix(ModuleState& st, MatrixCore&& core, Py_ssize_t channels)
{
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(st.matrix_type.get());
    if (core.sums.s.empty()) core.sums = MatrixSums(channels, core.setup.nout);
    if (core.f.empty()) core.f = frequencies(st, core.setup);
    Ref obj = must(type->tp_alloc(type, 0));
    // Made in place before anything can fail (moving a MatrixCore cannot),
    // so that dealloc always finds both.
    MatrixObject* m = as_matrix(obj.get());
    new (&m->core) MatrixCore(std::move(core));
    new (&m->lock) ObjectLock();
    m->state = &st;
    m->lock.lock = PyThread_allocate_lock();
    if (!m->lock.lock) {
        PyErr_NoMemory();
        fail();
    }
    return obj;
}

}  // namespace welch
