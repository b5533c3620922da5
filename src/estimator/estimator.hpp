// The bodies of the estimator's methods: `Tarvex.__init__` and the two
// variants of `Tarvex.cross`.
#pragma once

#include "function.hpp"
#include "common/typed_view.hpp"
#include "kit.hpp"

namespace estimator {

// A view object over a new array of `length` zeros of `type`, allocated and
// bound as `cross` allocates and binds its accumulators; copying and
// unpickling a view make their new views with it.  Null with the exception
// set.
Ref zeros_view(const ElementType& type, Py_ssize_t length);

// Traceback line of a binding failure of each method.
constexpr int kInitBindingLine = 17;
constexpr int kCrossBindingLine = 32;

// Tarvex.__init__(self, rbw, rate, window, ftstep)
Ref init_body(PyObject* const* args);

// Tarvex.cross(self, X, Y): module A returns view objects, module B arrays.
Ref cross_views_body(PyObject* const* args);
Ref cross_arrays_body(PyObject* const* args);

}  // namespace estimator
