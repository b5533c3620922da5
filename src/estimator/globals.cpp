// Lookup of module globals.
#include "globals.hpp"

#include "compat.hpp"

namespace estimator {

GlobalScope globals;

PyObject* lookup_global(PyObject* name) noexcept
{
    for (PyObject* scope : {globals.namespace_dict.get(), globals.builtins_dict.get()}) {
        if (!scope) continue;
        PyObject* found = PyDict_GetItemWithError(scope, name);  // borrowed
        if (found) {
            Py_INCREF(found);
            return found;
        }
        if (PyErr_Occurred()) return nullptr;
    }
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return nullptr;
}

// The remembered value is borrowed: while both tags are unchanged, the
// dictionary it was found in still holds it.  The tags are read before the
// lookup, so a change made during it (by a key's own comparison) shows as a
// changed tag next time.  A value found in the namespace does not depend on
// the builtins, whose remembered tag is then 0.
PyObject* lookup_global(PyObject* name, GlobalCache& cache) noexcept
{
    PyObject* ns = globals.namespace_dict.get();
    PyObject* builtins = globals.builtins_dict.get();
    if (!ns || !builtins) return lookup_global(name);
    const std::uint64_t ns_version = compat::dict_version(ns);
    if (ns_version != 0 && ns_version == cache.namespace_version &&
        (cache.builtins_version == 0 ||
         cache.builtins_version == compat::dict_version(builtins))) {
        Py_INCREF(cache.value);
        return cache.value;
    }
    const std::uint64_t builtins_version = compat::dict_version(builtins);
    cache = GlobalCache{};
    PyObject* found = PyDict_GetItemWithError(ns, name);  // borrowed
    if (found) {
        cache = GlobalCache{ns_version, 0, found};
    } else {
        if (PyErr_Occurred()) return nullptr;
        found = PyDict_GetItemWithError(builtins, name);  // borrowed
        if (!found) {
            if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
            return nullptr;
        }
        if (builtins_version != 0) cache = GlobalCache{ns_version, builtins_version, found};
    }
    Py_INCREF(found);
    return found;
}

}  // namespace estimator
