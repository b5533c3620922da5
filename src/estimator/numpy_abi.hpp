// The instance sizes that the NumPy headers of the build declare for the
// NumPy types the modules check at import.  Only numpy_abi.cpp reads the
// NumPy headers; the modules use NumPy through Python-level calls.
#pragma once

#include <Python.h>

namespace estimator {

struct NumpyTypeSize {
    const char* name;  // attribute of the numpy package
    Py_ssize_t size;   // sizeof the instance struct in the build's headers
};

constexpr int kNumpyCheckedTypes = 5;

// dtype, flatiter, broadcast, ndarray, ufunc, in that order.
const NumpyTypeSize* numpy_type_sizes() noexcept;

}  // namespace estimator
