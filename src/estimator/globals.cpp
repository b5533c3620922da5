// Lookup of module globals.
#include "globals.hpp"

#include "state.hpp"

namespace estimator {

PyObject* find_global(PyObject* name, bool* in_builtins)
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

Ref lookup_global(PyObject* name)
{
    bool in_builtins;
    return Ref::borrow(find_global(name, &in_builtins));
}

}  // namespace estimator
