// Lookup of module globals: the module namespace first, then the builtins.
//
// The methods read `numpy` and `signal` by name at every use, so a rebinding
// in the namespace is seen by the next call.
#pragma once

#include "ref.hpp"

namespace estimator {

// The namespace the methods read their globals from, recorded by the module
// execution step (step 4) and emptied again when that step fails.
struct GlobalScope {
    Kept namespace_dict;
    Kept builtins_module;
    Kept builtins_dict;
};

extern GlobalScope globals;

// The value bound to `name`: a new reference, or NULL with NameError
// "name '<name>' is not defined" (or the dictionary's own error) set.
PyObject* lookup_global(PyObject* name) noexcept;

}  // namespace estimator
