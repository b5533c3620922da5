// NumPy arrays at the module's edge: converting inputs into float64
// vectors, exporting buffers for the loops, and making result arrays.
//
// Ownership of an export: an Export is filled in place (never moved or
// copied) and releases its view when it goes out of scope.  The loops read
// an export only while it is held and no Python code runs; after any call
// that can run Python code, the array is exported (and its length checked)
// again.
#pragma once

#include "buffer.hpp"
#include "library.hpp"

#include <complex>

namespace welch {

class Export {
public:
    Export() noexcept = default;
    Export(const Export&) = delete;
    Export& operator=(const Export&) = delete;
    ~Export()
    {
        if (held_) PyBuffer_Release(&view_);
    }

    // A one-dimensional vector of `length` elements of float64 ('d') or
    // complex128 ('Z'), writable if asked; `name` says whose it is in the
    // messages.  Throws Failure (ValueError / TypeError when it is not).
    void vector(PyObject* obj, char kind, Py_ssize_t length, bool writable, const char* name);
    // A C-contiguous float64 or complex128 matrix of rows x columns.
    void matrix(PyObject* obj, char kind, Py_ssize_t rows, Py_ssize_t columns, bool writable);
    // A float64 array of rows x columns, with any strides (read-only).
    void rows(PyObject* obj, Py_ssize_t rows, Py_ssize_t columns, const char* name);
    // A writable C-contiguous array of `kind` with `size` elements in all.
    void contiguous(PyObject* obj, char kind, Py_ssize_t size);

    // Any strided buffer of any format, for the caller to check.
    void strided(PyObject* obj);
    bool holds(char kind) const noexcept;
    int ndim() const noexcept { return view_.ndim; }
    Py_ssize_t extent(int dim) const noexcept { return view_.shape[dim]; }

    char* data() const noexcept { return static_cast<char*>(view_.buf); }
    // The byte stride of dimension `dim`.
    Py_ssize_t stride(int dim = 0) const noexcept { return view_.strides ? view_.strides[dim] : view_.itemsize; }
    Py_ssize_t length() const noexcept { return view_.shape[0]; }

private:
    void take(PyObject* obj, int flags);
    Py_buffer view_;
    bool held_ = false;
};

// numpy.asarray(obj) as a one-dimensional float64 array: TypeError for
// complex or non-numeric data, ValueError unless it has one dimension.
Ref real_vector(PyObject* obj, const char* name);

// numpy.asarray(obj) as a (rows, n) float64 array: TypeError for complex or
// non-numeric data, ValueError unless it has two dimensions and `rows` rows.
Ref real_rows(PyObject* obj, Py_ssize_t rows, const char* name);

// numpy.asarray(obj, complex128).
Ref as_complex(PyObject* obj);

// numpy.empty(shape, dtype) for a shape of `ndim` sizes.
Ref empty_array(const Py_ssize_t* shape, int ndim, PyObject* dtype);

// New arrays holding a copy of the values.
Ref float_array(const double* values, Py_ssize_t n);
Ref complex_array(const std::complex<double>* values, Py_ssize_t n);

// numpy.empty((rows, columns)) of float64.
Ref empty_matrix(Py_ssize_t rows, Py_ssize_t columns);

// The values of a float64 or complex128 vector, into new storage.
Buffer<double> float_values(PyObject* obj, Py_ssize_t length, const char* name);
Buffer<std::complex<double>> complex_values(PyObject* obj, Py_ssize_t length, const char* name);

}  // namespace welch
