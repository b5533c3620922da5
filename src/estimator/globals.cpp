// Lookup of module globals.
#include "globals.hpp"

#include "compat.hpp"

namespace estimator {

GlobalScope globals;

namespace {

// The value bound to `name` in the namespace, else in the builtins: a
// borrowed reference, or NULL with NameError (or the dictionary's own error)
// set.  `in_builtins` tells where it was found.
PyObject* find_global(PyObject* name, bool* in_builtins) noexcept
{
    *in_builtins = false;
    for (PyObject* scope : {globals.namespace_dict.get(), globals.builtins_dict.get()}) {
        if (scope) {
            PyObject* found = PyDict_GetItemWithError(scope, name);  // borrowed
            if (found) return found;
            if (PyErr_Occurred()) return nullptr;
        }
        *in_builtins = true;
    }
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return nullptr;
}

}  // namespace

PyObject* lookup_global(PyObject* name) noexcept
{
    bool in_builtins;
    PyObject* found = find_global(name, &in_builtins);
    Py_XINCREF(found);
    return found;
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
    bool in_builtins;
    PyObject* found = find_global(name, &in_builtins);
    if (!found) return nullptr;
    if (!in_builtins)
        cache = GlobalCache{ns_version, 0, found};
    else if (builtins_version != 0)
        cache = GlobalCache{ns_version, builtins_version, found};
    Py_INCREF(found);
    return found;
}

}  // namespace estimator
