// NumPy arrays at the module's edge: converting inputs into float64
// vectors, exporting buffers for the loops, and making result arrays.
//
// Ownership of an export: a TypedView (common/typed_view.hpp) is filled
// in place (never moved or copied) and releases its export when it goes out
// of scope.  The loops read an export only while it is held and no Python
// code runs; after any call that can run Python code, the array is exported
// (and its length checked) again.
#pragma once

#include "welch/engine/buffer.hpp"
#include "common/typed_view.hpp"
#include "module.hpp"

#include <complex>

namespace welch {

using common::kDouble;
using common::kDoubleComplex;
using common::TypedView;

// Exports `obj` into `view` as a one-dimensional vector of `length`
// elements of `type` (any length if negative), writable if asked; `name`
// says whose it is in the messages.  Throws Failure (ValueError / TypeError
// when it is not).
void export_vector(TypedView& view, PyObject* obj, const common::ElementType& type, Py_ssize_t length, bool writable,
                   const char* name);

// numpy.asarray(obj), and its dtype into `dtype`.
Ref as_array(const ModuleState& st, PyObject* obj, Ref& dtype);

// The kind character of a dtype ('f', 'c', 'O', ...), or 0 where it has none.
char dtype_kind(const ModuleState& st, PyObject* dtype);

// numpy.asarray(obj) as a one-dimensional float64 array: TypeError for
// complex or non-numeric data (strings in an array of objects included),
// ValueError unless it has one dimension.
Ref real_vector(const ModuleState& st, PyObject* obj, const char* name);

// numpy.asarray(obj) as a (rows, n) float64 array: TypeError for complex or
// non-numeric data, ValueError unless it has two dimensions and `rows` rows.
Ref real_rows(const ModuleState& st, PyObject* obj, Py_ssize_t rows, const char* name);

// numpy.asarray(obj) as a float64 array of any shape, with the checks of
// real_vector but for its dimensions.
Ref real_values(const ModuleState& st, PyObject* obj, const char* name);

// numpy.asarray(obj, complex128).
Ref as_complex(const ModuleState& st, PyObject* obj);

// numpy.empty(shape, dtype) for a shape of `ndim` sizes.
Ref empty_array(const ModuleState& st, const Py_ssize_t* shape, int ndim, PyObject* dtype);

// Exports any strided buffer of `obj`, for the caller to check.
void export_strided(TypedView& view, PyObject* obj);
// Exports a writable C-contiguous array of `size` elements of `type` (a
// result array just made).
void export_contiguous(TypedView& view, PyObject* obj, const common::ElementType& type, Py_ssize_t size);

// New arrays holding a copy of the values.
Ref float_array(const ModuleState& st, const double* values, Py_ssize_t n);
Ref complex_array(const ModuleState& st, const std::complex<double>* values, Py_ssize_t n);

// The values of a float64 or complex128 vector, into new storage.
Buffer<double> float_values(const ModuleState& st, PyObject* obj, Py_ssize_t length, const char* name);
Buffer<std::complex<double>> complex_values(const ModuleState& st, PyObject* obj, Py_ssize_t length, const char* name);

}  // namespace welch
