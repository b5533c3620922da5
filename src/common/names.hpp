// The kit of a table of interned names, which each module keeps as a struct
// of Kept entries written from one list of ENTRY(identifier, text): the
// estimator modules in their process-wide constants
// (src/estimator/names.hpp), tarvex_welch in its module state
// (src/welch/names.hpp).  Each name is interned and its hash computed once;
// filling a table is idempotent, so a repeated import after a failed one
// makes only what is missing.
//
// With LIST a list of entries:
//
//     struct Names { LIST(COMMON_DECLARE_NAME) };
//     bool make(Names& names) { LIST(COMMON_MAKE_NAME) return true; }
//     int visit(...) { LIST(COMMON_VISIT_NAME) return 0; }  // a holder that takes part in GC
//     void clear(Names& names) { LIST(COMMON_CLEAR_NAME) }
#pragma once

#include "ref.hpp"

namespace common {

// `text` interned, its hash computed; empty with the exception set.
Ref interned(const char* text);

}  // namespace common

#define COMMON_DECLARE_NAME(id, text) ::common::Kept id;
// In a function returning bool over `names`: returns false with the exception set.
#define COMMON_MAKE_NAME(id, text) \
    if (!names.id.fill([] { return ::common::interned(text); })) return false;
// In a traverse function over `names`, `visit` and `arg`.
#define COMMON_VISIT_NAME(id, text) Py_VISIT(names.id.get());
#define COMMON_CLEAR_NAME(id, text) names.id.clear();
