// Lookup of module globals: the module namespace first, then the builtins.
//
// The methods read `numpy` and `signal` by name at every use, so a rebinding
// in the namespace is seen by the next call.
#pragma once

#include "kit.hpp"

namespace estimator {

// The namespace the methods read their globals from, recorded by the module
// execution step (step 4) and emptied again when that step fails.
struct GlobalScope {
    Kept namespace_dict;
    Kept builtins_module;
    Kept builtins_dict;
};

// The value bound to `name`, or null with NameError
// "name '<name>' is not defined" (or the dictionary's own error) set.
Ref lookup_global(PyObject* name);

// The value bound to `name` in the namespace, else in the builtins, or null
// with the error of lookup_global set; `in_builtins` tells where it was
// found.  A new reference, taken in the lookup itself: another thread may
// rebind the name at any moment (free-threaded builds).
Ref find_global(PyObject* name, bool* in_builtins);

}  // namespace estimator
