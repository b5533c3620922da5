// The instance sizes that the NumPy headers of the build declare for the
// NumPy types the modules check at import.  Only numpy_abi.cpp reads the
// NumPy headers; the modules use NumPy through Python-level calls.
#pragma once

#include <Python.h>

namespace estimator {

constexpr int kNumpyCheckedTypes = 5;

// sizeof the instance structs in the build's headers of numpy.dtype,
// flatiter, broadcast, ndarray and ufunc, in that order.
const Py_ssize_t* numpy_type_sizes() noexcept;

}  // namespace estimator
