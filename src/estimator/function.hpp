// The function type of the method objects `Tarvex.__init__` and
// `Tarvex.cross`.
//
// A method object binds the instance as `self` when fetched through it (it is
// a method descriptor), answers vectorcall, binds its arguments with the
// rules of binding.hpp and runs its body.  It reports `__name__`,
// `__qualname__`, `__module__`, `__defaults__`, `__doc__` (None),
// `__globals__` and a `__code__` that carries the parameter names, so that
// `inspect.signature` reads its parameters.
#pragma once

#include "binding.hpp"

namespace estimator {

// A method body: given the bound arguments, returns its result or throws
// Failure with the line of the failing step.
using Body = Ref (*)(PyObject* const* args);

struct MethodSpec {
    Parameters parameters;
    const char* qualname;  // "Tarvex.cross"
    Body body;
    int binding_line;        // traceback line of a binding failure
    const char* trace_name;  // "tarvex.Tarvex.cross", the traceback entry's name
};

// Readies the type (execution step 3).
bool ready_function_type();

// A new method object for `spec`.  `code` carries the introspection data.
Ref make_function(const MethodSpec& spec, PyObject* name, PyObject* qualname, PyObject* module_name, PyObject* globals,
                  PyObject* code);

// Attaches the defaults tuple reported as `__defaults__`.
void set_function_defaults(PyObject* function, PyObject* defaults);

// A code object named `name` whose parameters are the names in `varnames`:
// what introspection reads.
Ref make_signature_code(PyObject* name, PyObject* varnames);

}  // namespace estimator
