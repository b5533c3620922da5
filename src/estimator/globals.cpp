// Lookup of module globals.
#include "globals.hpp"

#include "kit.hpp"
#include "state.hpp"

namespace estimator {

Ref find_global(PyObject* name, bool* in_builtins)
{
    *in_builtins = false;
    // An empty scope is skipped, not dereferenced. The flag turns true once the namespace is
    // passed over, so it is also true after a NameError; test the returned reference before
    // trusting the flag.
    for (PyObject* scope : {globals.namespace_dict.get(), globals.builtins_dict.get()}) {
        if (scope) {
            PyObject* found;
            const int status = compat::dict_get_item_ref(scope, name, &found);
            if (status > 0) return Ref::steal(found);
            if (status < 0) return Ref();
        }
        *in_builtins = true;
    }
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return Ref();
}

Ref lookup_global(PyObject* name)
{
    bool in_builtins;
    return find_global(name, &in_builtins);
}

}  // namespace estimator
