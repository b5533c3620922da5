// The lookup caches; their proof is in caches.hpp.
#include "caches.hpp"

#include "kit.hpp"
#include "globals.hpp"
#include "state.hpp"

// Free-threaded builds exist from 3.13 on, where the caches are off, so the
// caches' borrowed values and unguarded fields never meet a second thread
// that runs without the interpreter lock.
#if defined(Py_GIL_DISABLED) && COMMON_DICT_VERSIONS
#error "the lookup caches assume the interpreter lock"
#endif

namespace estimator {

#if COMMON_DICT_VERSIONS

Ref lookup_cached(Global& g)
{
    PyObject* ns = globals.namespace_dict.get();
    PyObject* builtins = globals.builtins_dict.get();
    if (!ns || !builtins) return lookup_global(g.name.get());
    const std::uint64_t ns_version = compat::dict_version(ns);
    if (ns_version == g.namespace_version &&
        (g.builtins_version == 0 || g.builtins_version == compat::dict_version(builtins)))
        return Ref::borrow(g.value);
    const std::uint64_t builtins_version = compat::dict_version(builtins);
    g.namespace_version = 0;
    bool in_builtins;
    Ref found = find_global(g.name.get(), &in_builtins);
    if (!found) return Ref();
    g.namespace_version = ns_version;
    g.builtins_version = in_builtins ? builtins_version : 0;
    g.value = found.get();
    return found;
}

Ref get_attr_cached(PyObject* obj, ModuleAttribute& a)
{
    if (Py_TYPE(obj) != &PyModule_Type) return Ref::steal(PyObject_GetAttr(obj, a.name.get()));
    PyObject* dict = PyModule_GetDict(obj);  // borrowed
    const std::uint64_t version = compat::dict_version(dict);
    if (version == a.version) return Ref::borrow(a.value);
    a.version = 0;
    Ref value = Ref::steal(PyObject_GetAttr(obj, a.name.get()));
    if (value && compat::dict_version(dict) == version) {
        PyObject* held = PyDict_GetItemWithError(dict, a.name.get());  // borrowed
        if (held == value.get()) {
            a.version = version;
            a.value = held;
        } else if (!held) {
            PyErr_Clear();  // the probe's own failure, not the access's
        }
    }
    return value;
}

#else

Ref lookup_cached(Global& g)
{
    return lookup_global(g.name.get());
}

Ref get_attr_cached(PyObject* obj, ModuleAttribute& a)
{
    return Ref::steal(PyObject_GetAttr(obj, a.name.get()));
}

#endif

}  // namespace estimator
