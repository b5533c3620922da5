// Lookup of module globals.
#include "globals.hpp"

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

}  // namespace estimator
