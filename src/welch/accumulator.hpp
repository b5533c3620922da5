// What the accumulator types, Welch, WelchMatrix and WelchChannels, share: their
// dealloc and traverse, the making of an object in place, the estimates'
// methods, merge, pickling's methods and the attributes of the set-up, each
// written once over a Kind.  Each type's file keeps what is its own (its
// arguments, its feed, its sums' attributes, its docstrings) and makes its
// type's spec from these (Type, at the end).
//
// A Kind is a struct that each type's file defines:
//
//     struct Kind {
//         using Object = ...;                 // WelchObject, MatrixObject, ChannelsObject
//         static constexpr const char* spec_name = ...;   // "tarvex_welch.Welch"
//         static constexpr const char* type_name = ...;   // "Welch", in messages
//         static constexpr MethodNames names = {...};     // "Welch.csd", ...
//         // Whether `obj` is of the type, in this or another instance of
//         // the module.
//         static bool is_own(PyObject* obj) noexcept;
//         // What else two objects' sums must agree in to merge (throws
//         // Failure where they do not).
//         static void check_merge(const Sums& a, const Sums& b);  // PairSums, MatrixSums, ChannelSums
//         // A new object of the type owning `core`.
//         static Ref make(ModuleState& st, Core&& core);              // PairCore, MatrixCore, ChannelsCore
//     };
//
// The estimates (csd, welch, coherence) and pickling (reduce, set_state)
// are overloads for both cores and objects (welch_object.hpp,
// matrix_object.hpp).
#pragma once

#include "arrays.hpp"
#include "channels_object.hpp"
#include "matrix_object.hpp"
#include "welch/engine/object_lock.hpp"
#include "welch_object.hpp"

#include <array>
#include <cstddef>
#include <iterator>
#include <new>
#include <utility>

#include "core_docs.h"  // the docstrings, made from _core.pyi at build time

namespace welch {

// The names a type's calls give its lock ("Welch.csd"), for messages.
struct MethodNames {
    const char* csd;
    const char* welch;
    const char* coherence;
    const char* merge;
    const char* reduce;
    const char* setstate;
    const char* frames;
};

namespace accumulator {

template <class K>
using CoreOf = decltype(K::Object::core);

template <class K>
typename K::Object* object_of(PyObject* self)
{
    return reinterpret_cast<typename K::Object*>(self);
}

// The set-up and f never change: they are read without the lock.
template <class K>
const CoreOf<K>& core_of(PyObject* self)
{
    return object_of<K>(self)->core;
}

// The object's sums, pending samples and set-up, under its lock for as
// long as the Reading lives.
template <class K>
class Reading {
public:
    Reading(PyObject* self, const char* method) : held_(object_of<K>(self)->lock, method, Held::Reads) {}

private:
    Held held_;
};

// `body(state, core)`, a new reference, under the object's lock as `method`
// reads it.
template <class K, class Body>
PyObject* read_locked(PyObject* self, const char* method, const Body& body)
{
    return guarded([&] {
        Reading<K> reading(self, method);
        return body(*object_of<K>(self)->state, object_of<K>(self)->core);
    });
}

// Adds `added` into `sums`; OverflowError ("<what>: more than 2**62
// frames") where the count would pass the limit, before anything is added.
template <class Sums>
void add_frames(Sums& sums, const Sums& added, const char* what)
{
    if (sums.frames > kFrameLimit - added.frames) refuse(PyExc_OverflowError, "%s: more than 2**62 frames", what);
    sums.add(added);
}

// The end of a feed: the frames that `added` holds stored, and what is left
// pending after them; returns their count.  `method` names the feed in the
// message of OverflowError.
template <class Core, class Sums>
Ref store_feed(Core& core, const Sums& added, Pending&& after, const char* method)
{
    add_frames(core.sums, added, method);
    core.pending = std::move(after);
    return must(PyLong_FromLongLong(added.frames));
}

// Making and ending --------------------------------------------------------

// A new object of `type` owning `core` and a lock of its own.
template <class K>
Ref emplace(PyObject* type_object, ModuleState& st, CoreOf<K>&& core)
{
    using Core = CoreOf<K>;
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(type_object);
    Ref obj = must(type->tp_alloc(type, 0));
    // Made in place before anything can fail (moving a core cannot), so
    // that dealloc always finds both.
    typename K::Object* o = object_of<K>(obj.get());
    new (&o->core) Core(std::move(core));
    new (&o->lock) ObjectLock();
    o->state = &st;
    o->lock.lock = PyThread_allocate_lock();
    if (!o->lock.lock) {
        PyErr_NoMemory();
        fail();
    }
    return obj;
}

template <class K>
void dealloc(PyObject* self)
{
    using Core = CoreOf<K>;
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    typename K::Object* o = object_of<K>(self);
    o->core.~Core();
    if (o->lock.lock) PyThread_free_lock(o->lock.lock);
    o->lock.~ObjectLock();
    type->tp_free(self);
    Py_DECREF(type);
}

// An object holds references to its type and, where its detrend is a
// callable, to the function (which may refer back to the object: a cycle
// that only the collector can end).
template <class K>
int traverse(PyObject* self, visitproc visit, void* arg)
{
    Py_VISIT(Py_TYPE(self));
    return object_of<K>(self)->core.setup.function.visit(visit, arg);
}

// Drops the function (a feed then refuses, and the attribute gives None); the
// type stays, for dealloc.
template <class K>
int clear(PyObject* self)
{
    object_of<K>(self)->core.setup.function.reset();
    return 0;
}

// Methods ------------------------------------------------------------------

template <class K>
PyObject* parse_scaling_then(PyObject* self, PyObject* args, PyObject* kwargs, const char* format, const char* method,
                             Ref (*estimate)(const ModuleState&, const CoreOf<K>&, Scaling))
{
    return guarded([&] {
        const ModuleState& st = *object_of<K>(self)->state;
        static char* names[] = {const_cast<char*>("scaling"), nullptr};
        PyObject* scaling = st.names.density.get();
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, names, &scaling)) fail();
        Scaling how = parse_scaling(st, scaling);
        Reading<K> reading(self, method);
        return estimate(st, object_of<K>(self)->core, how);
    });
}

template <class K>
PyObject* csd_method(PyObject* self, PyObject* args, PyObject* kwargs)
{
    return parse_scaling_then<K>(self, args, kwargs, "|O:csd", K::names.csd, welch::csd);
}

template <class K>
PyObject* welch_method(PyObject* self, PyObject* args, PyObject* kwargs)
{
    return parse_scaling_then<K>(self, args, kwargs, "|O:welch", K::names.welch, welch::welch);
}

template <class K>
PyObject* coherence_method(PyObject* self, PyObject*)
{
    return read_locked<K>(self, K::names.coherence,
                          [](const ModuleState& st, const CoreOf<K>& c) { return welch::coherence(st, c); });
}

template <class K>
PyObject* merge(PyObject* self, PyObject* other)
{
    using Core = CoreOf<K>;
    using Sums = decltype(Core::sums);
    return guarded([&] {
        ModuleState& st = *object_of<K>(self)->state;
        if (Py_TYPE(other) != Py_TYPE(self) && !K::is_own(other))  // the lookup only for another type
            refuse(PyExc_TypeError, "merge() needs a %s object, not %.100s", K::type_name, Py_TYPE(other)->tp_name);
        const Core& a = object_of<K>(self)->core;
        const Core& b = object_of<K>(other)->core;
        check_mergeable(st, a.setup, b.setup);
        // Each object's sums copied under its own lock, one after the other:
        // two threads merging a with b and b with a cannot wait for each other.
        Core merged;
        merged.setup = a.setup;
        merged.f = a.f;
        {
            Reading<K> reading(self, K::names.merge);
            merged.sums = a.sums;
        }
        Sums others;
        {
            Reading<K> reading(other, K::names.merge);
            others = b.sums;
        }
        K::check_merge(merged.sums, others);
        add_frames(merged.sums, others, "merge()");
        return K::make(st, std::move(merged));
    });
}

template <class K>
PyObject* reduce_method(PyObject* self, PyObject*)
{
    return guarded([&] {
        Reading<K> reading(self, K::names.reduce);
        return welch::reduce(object_of<K>(self));
    });
}

template <class K>
PyObject* setstate_method(PyObject* self, PyObject* state)
{
    return guarded([&] {
        // Its conversions, too, may call back into the object.
        Held held(object_of<K>(self)->lock, K::names.setstate, Held::Writes);
        welch::set_state(object_of<K>(self), state);
        return Ref::borrow(Py_None);
    });
}

// Attributes ---------------------------------------------------------------

template <class K>
PyObject* get_frames(PyObject* self, void*)
{
    return read_locked<K>(self, K::names.frames, [](const ModuleState&, const CoreOf<K>& c) {
        return must(PyLong_FromLongLong(c.sums.frames));
    });
}

template <class K, Py_ssize_t Setup::* size>
PyObject* get_size(PyObject* self, void*)
{
    return PyLong_FromSsize_t(core_of<K>(self).setup.*size);
}

template <class K>
PyObject* get_onesided(PyObject* self, void*)
{
    return PyBool_FromLong(core_of<K>(self).setup.onesided);
}

template <class K>
PyObject* get_rate(PyObject* self, void*)
{
    return PyFloat_FromDouble(core_of<K>(self).setup.rate);
}

template <class K>
PyObject* get_detrend(PyObject* self, void*)
{
    return guarded([&] { return detrend_object(*object_of<K>(self)->state, core_of<K>(self).setup); });
}

// A new array each time, as the sums are: the object's frequencies stay its
// own.
template <class K>
PyObject* get_f(PyObject* self, void*)
{
    return guarded([&] {
        const Buffer<double>& f = core_of<K>(self).f;
        return float_array(*object_of<K>(self)->state, f.data(), static_cast<Py_ssize_t>(f.size()));
    });
}

// The window's NFT samples, a new array each time, as f is.
template <class K>
PyObject* get_window(PyObject* self, void*)
{
    return guarded([&] {
        const Buffer<double>& w = core_of<K>(self).setup.window;
        return float_array(*object_of<K>(self)->state, w.data(), static_cast<Py_ssize_t>(w.size()));
    });
}

// The estimates' bins: Nout, or nfft where they are two-sided.
template <class K>
PyObject* get_nout(PyObject* self, void*)
{
    return PyLong_FromSize_t(core_of<K>(self).f.size());
}

// Tables -------------------------------------------------------------------

// The methods every type ends its table with (the estimates, merge and
// pickling's), and the table's end.
template <class K>
PyMethodDef shared_methods[] = {
    {"csd", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(csd_method<K>)), METH_VARARGS | METH_KEYWORDS,
     core_docs::Of<K>::csd},
    {"welch", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(welch_method<K>)),
     METH_VARARGS | METH_KEYWORDS, core_docs::Of<K>::welch},
    {"coherence", coherence_method<K>, METH_NOARGS, core_docs::Of<K>::coherence},
    {"merge", merge<K>, METH_O, core_docs::Of<K>::merge},
    {"__reduce__", reduce_method<K>, METH_NOARGS, nullptr},
    {"__setstate__", setstate_method<K>, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The attribute frames, which both types list among their own.
template <class K>
constexpr PyGetSetDef frames_attribute = {"frames", get_frames<K>, nullptr, core_docs::Of<K>::frames, nullptr};

// The attributes of the set-up and f, which both types end their table
// with, and the table's end.
template <class K>
PyGetSetDef set_up_attributes[] = {
    {"NFT", get_size<K, &Setup::nft>, nullptr, core_docs::Of<K>::NFT, nullptr},
    {"Nstep", get_size<K, &Setup::nstep>, nullptr, core_docs::Of<K>::Nstep, nullptr},
    {"Nout", get_nout<K>, nullptr, core_docs::Of<K>::Nout, nullptr},
    {"nfft", get_size<K, &Setup::nfft>, nullptr, core_docs::Of<K>::nfft, nullptr},
    {"rate", get_rate<K>, nullptr, core_docs::Of<K>::rate, nullptr},
    {"detrend", get_detrend<K>, nullptr, core_docs::Of<K>::detrend, nullptr},
    {"workers", get_size<K, &Setup::workers>, nullptr, core_docs::Of<K>::workers, nullptr},
    {"f", get_f<K>, nullptr, core_docs::Of<K>::f, nullptr},
    {"window", get_window<K>, nullptr, core_docs::Of<K>::window, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// A type's table: its own entries, then the shared ones (which end it).
template <class Entry, size_t N, size_t M>
std::array<Entry, N + M> joined(const Entry (&own)[N], const Entry (&shared)[M])
{
    std::array<Entry, N + M> all{};
    for (size_t i = 0; i < N; ++i) all[i] = own[i];
    for (size_t i = 0; i < M; ++i) all[N + i] = shared[i];
    return all;
}

// A type's spec and the tables it points to: its own new, docstring,
// methods (feed) and attributes, then the shared ones (whose docstrings
// are still the type's own, core_docs::Of<K>).  Made once, in place, by type_of below
// (it points into itself, so it neither copies nor moves).
template <class K, size_t M, size_t G>
struct Type {
    std::array<PyMethodDef, M + std::size(shared_methods<K>)> methods;
    std::array<PyGetSetDef, G + std::size(set_up_attributes<K>)> getset;
    PyType_Slot slots[8];
    PyType_Spec spec;

    Type(newfunc make, const char* doc, const PyMethodDef (&own_methods)[M], const PyGetSetDef (&own_getset)[G])
        : methods(joined(own_methods, shared_methods<K>)), getset(joined(own_getset, set_up_attributes<K>)),
          slots{
              {Py_tp_new, reinterpret_cast<void*>(make)},
              {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<K>)},
              {Py_tp_traverse, reinterpret_cast<void*>(traverse<K>)},
              {Py_tp_clear, reinterpret_cast<void*>(clear<K>)},
              {Py_tp_methods, methods.data()},
              {Py_tp_getset, getset.data()},
              {Py_tp_doc, const_cast<char*>(doc)},
              {0, nullptr},
          },
          spec{K::spec_name, sizeof(typename K::Object), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots}
    {
    }
    Type(const Type&) = delete;
    Type& operator=(const Type&) = delete;
};

template <class K, size_t M, size_t G>
Type<K, M, G> type_of(newfunc make, const char* doc, const PyMethodDef (&own_methods)[M],
                      const PyGetSetDef (&own_getset)[G])
{
    return Type<K, M, G>(make, doc, own_methods, own_getset);
}

}  // namespace accumulator

}  // namespace welch
