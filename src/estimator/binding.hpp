// Argument binding of the method objects: positional-or-keyword parameters,
// `self` counted among the positional arguments.
#pragma once

#include "kit.hpp"

namespace estimator {

struct Parameters {
    const char* function;      // the name in the messages: "__init__", "cross"
    const Kept* const* names;  // the parameter names, in order
    Py_ssize_t count;          // how many parameters
    Py_ssize_t required;       // the leading ones without a default
    const Kept* defaults;      // tuple of the defaults of the others, or null
};

constexpr Py_ssize_t kMaxParameters = 5;

// Binds a vectorcall argument list to `out[0 .. p.count)` (borrowed
// references).  Returns false with the TypeError of the binding rules set.
bool bind_arguments(const Parameters& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out);

}  // namespace estimator
