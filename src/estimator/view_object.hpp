// The view objects that module A's `cross` returns: one-dimensional, writable
// views of "double" or "double complex" elements over a NumPy array.
//
// Ownership: a view object bound over an array holds the export in its own
// memory, filled there in place, and releases it when the object dies; the
// export keeps the array alive.  A slice of a view object holds a reference
// to the view object that owns the export, never a second export.
#pragma once

#include "common/typed_view.hpp"
#include "kit.hpp"

namespace estimator {

// Readies the type (execution step 9).
bool ready_view_type();

// A new view object of `type` elements bound over the buffer of `obj`, with
// the tests and messages of bind_buffer(); null with the exception set.
Ref make_view_object(PyObject* obj, const ElementType& type);

// The function that unpickles view objects, bound in the module namespace
// (execution step 12).  Made once; `module_name` becomes its `__module__`.
Ref unpickle_function(PyObject* module_name);

}  // namespace estimator
