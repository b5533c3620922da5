// The lookup caches of the methods: what a module global was found to be,
// and what an attribute of a plain module was found to be, remembered with
// the version tags of the dictionaries they came from.
//
// Why an answer from a cache equals the lookup it replaces:
//  1. A dictionary's version tag changes whenever the dictionary does, and
//     no two dictionaries share a tag, so an unchanged tag means unchanged
//     contents.  While the tags are unchanged, the dictionary still holds
//     the remembered value, which is therefore borrowed safely.
//  2. A global is found in the namespace, else in the builtins.  A value
//     found in the namespace does not depend on the builtins (its builtins
//     tag is then 0); one found in the builtins depends on both tags.
//  3. The tags are read before the lookup, so a change made during it (by a
//     key's own comparison) shows as a changed tag the next time.
//  4. Attribute access on an object of exactly the module type finds nothing
//     on the type for the names cached here (the type's own attributes are
//     fixed and none has such a name), so it returns the module dictionary's
//     entry.  Only a value that the dictionary holds, under an unchanged tag
//     before and after the access, is remembered; anything else (a module
//     subclass, a module-level __getattr__) takes the ordinary path.
//  5. From 3.12 on the interpreter offers no usable tag: the caches are off
//     and both lookups are the ordinary ones, with no bookkeeping at all.
//     So they are off in every free-threaded build (3.13 and later), and
//     their fields are only ever touched under the interpreter lock.
// The tests beside this file are in tests/test_caches.py.
#pragma once

#include "kit.hpp"

#include <cstdint>

namespace estimator {

struct Global {
    const Kept& name;
    std::uint64_t namespace_version = 0;  // 0: nothing remembered
    std::uint64_t builtins_version = 0;   // 0: found in the namespace
    PyObject* value = nullptr;            // borrowed
};

struct ModuleAttribute {
    const Kept& name;
    std::uint64_t version = 0;  // 0: nothing remembered
    PyObject* value = nullptr;  // borrowed
};

// The global `g.name`, as lookup_global finds it.
Ref lookup_cached(Global& g);

// getattr(obj, a.name).
Ref get_attr_cached(PyObject* obj, ModuleAttribute& a);

}  // namespace estimator
