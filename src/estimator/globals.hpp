// Lookup of module globals: the module namespace first, then the builtins.
//
// The methods read `numpy` and `signal` by name at every use, so a rebinding
// in the namespace is seen by the next call.
#pragma once

#include "ref.hpp"

#include <cstdint>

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

// What lookup_global found for one name, with the version tags of the
// namespace and the builtins at that moment.
struct GlobalCache {
    std::uint64_t namespace_version = 0;  // 0: nothing remembered
    std::uint64_t builtins_version = 0;   // 0: found in the namespace
    PyObject* value = nullptr;            // borrowed
};

// lookup_global that answers from `cache` while neither dictionary has
// changed since the cached lookup, the same way the interpreter's own
// global lookups do.
PyObject* lookup_global(PyObject* name, GlobalCache& cache) noexcept;

}  // namespace estimator
