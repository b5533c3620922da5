// The NumPy struct sizes of the build, for the binary check at import.
#define NO_IMPORT_ARRAY
#define NO_IMPORT_UFUNC
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include "numpy_abi.hpp"

#include <numpy/arrayobject.h>
#include <numpy/ufuncobject.h>

namespace estimator {

namespace {
const Py_ssize_t sizes[kNumpyCheckedTypes] = {
    static_cast<Py_ssize_t>(sizeof(PyArray_Descr)),          static_cast<Py_ssize_t>(sizeof(PyArrayIterObject)),
    static_cast<Py_ssize_t>(sizeof(PyArrayMultiIterObject)), static_cast<Py_ssize_t>(sizeof(PyArrayObject_fields)),
    static_cast<Py_ssize_t>(sizeof(PyUFuncObject)),
};
}  // namespace

const Py_ssize_t* numpy_type_sizes() noexcept
{
    return sizes;
}

}  // namespace estimator
