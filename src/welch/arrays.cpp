// Conversion of inputs into float64 vectors, buffer exports and result arrays.
#include "arrays.hpp"

#include "estimator/compat.hpp"
#include "refuse.hpp"

#include <cstring>

namespace welch {

namespace {

// The element code of a buffer format, with a native or little-endian
// byte-order mark skipped; "" where the format is not a single element.
const char* element(const char* format)
{
    if (!format) return "B";
    if (*format == '@' || *format == '=' || *format == '<') ++format;
    return format;
}

bool has_kind(const Py_buffer& view, char kind)
{
    const char* code = element(view.format);
    if (kind == 'd') return std::strcmp(code, "d") == 0 && view.itemsize == 8;
    return std::strcmp(code, "Zd") == 0 && view.itemsize == 16;
}

const char* kind_name(char kind) { return kind == 'd' ? "float64" : "complex128"; }

Ref new_array(Py_ssize_t n, PyObject* dtype)
{
    Ref length = owned(PyLong_FromSsize_t(n));
    PyObject* const args[] = {length.get(), dtype};
    return owned(estimator::compat::vectorcall(lib.empty.get(), args, 2, nullptr));
}

Ref as_dtype(PyObject* obj, PyObject* dtype)
{
    PyObject* const args[] = {obj, dtype};
    return owned(estimator::compat::vectorcall(lib.asarray.get(), args, 2, nullptr));
}

}  // namespace

void Export::take(PyObject* obj, int flags)
{
    ok(PyObject_GetBuffer(obj, &view_, flags));
    held_ = true;
}

void Export::vector(PyObject* obj, char kind, Py_ssize_t length, bool writable, const char* name)
{
    int flags = PyBUF_STRIDES | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
    if (PyObject_GetBuffer(obj, &view_, flags) < 0) {
        // NumPy refuses a read-only array with ValueError.
        if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_BufferError) &&
            !(writable && PyErr_ExceptionMatches(PyExc_ValueError)))
            failed();
        PyErr_Clear();
        refuse(PyExc_TypeError, "%s must be a%s one-dimensional buffer of %s, not %.100s", name,
               writable ? " writable" : "", kind_name(kind), Py_TYPE(obj)->tp_name);
    }
    held_ = true;
    if (!has_kind(view_, kind))
        refuse(PyExc_TypeError, "%s must hold %s, not elements of format '%s'", name, kind_name(kind),
               view_.format ? view_.format : "B");
    if (view_.ndim != 1)
        refuse(PyExc_ValueError, "%s must have one dimension, not %d", name, view_.ndim);
    if (length >= 0 && view_.shape[0] != length)
        refuse(PyExc_ValueError, "%s must have %zd elements, not %zd", name, length, view_.shape[0]);
}

void Export::matrix(PyObject* obj, char kind, Py_ssize_t rows, Py_ssize_t columns, bool writable)
{
    take(obj, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0));
    if (!has_kind(view_, kind) || view_.ndim != 2 || view_.shape[0] != rows || view_.shape[1] != columns)
        refuse(PyExc_RuntimeError, "the transform returned an array of unexpected type or shape");
}

void Export::strided(PyObject* obj) { take(obj, PyBUF_STRIDES | PyBUF_FORMAT); }

bool Export::holds(char kind) const noexcept { return has_kind(view_, kind); }

void Export::rows(PyObject* obj, Py_ssize_t rows, Py_ssize_t columns, const char* name)
{
    take(obj, PyBUF_STRIDES | PyBUF_FORMAT);
    if (!has_kind(view_, 'd') || view_.ndim != 2 || view_.shape[0] != rows || view_.shape[1] != columns)
        refuse(PyExc_ValueError, "%s must be a float64 array of shape (%zd, %zd)", name, rows, columns);
}

void Export::contiguous(PyObject* obj, char kind, Py_ssize_t size)
{
    take(obj, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | PyBUF_WRITABLE);
    if (!has_kind(view_, kind) || view_.len != size * view_.itemsize)
        refuse(PyExc_RuntimeError, "a result array of unexpected type or size");
}

namespace {

// numpy.asarray(obj), refused unless it holds real numbers.
Ref real_array(PyObject* obj, const char* name)
{
    PyObject* const args[] = {obj};
    Ref array = owned(estimator::compat::vectorcall(lib.asarray.get(), args, 1, nullptr));
    Ref dtype = owned(PyObject_GetAttr(array.get(), lib.dtype.get()));
    Ref kind = owned(PyObject_GetAttr(dtype.get(), lib.kind.get()));
    const char* k = PyUnicode_Check(kind.get()) ? PyUnicode_AsUTF8(kind.get()) : nullptr;
    if (!k) {
        if (PyErr_Occurred()) failed();
        refuse(PyExc_TypeError, "%s has a dtype of unknown kind", name);
    }
    if (std::strcmp(k, "c") == 0)
        refuse(PyExc_TypeError, "%s must be real, not complex (dtype %S)", name, dtype.get());
    if (std::strlen(k) != 1 || !std::strchr("biufO", k[0]))
        refuse(PyExc_TypeError, "%s must hold real numbers, not dtype %S", name, dtype.get());
    return array;
}

}  // namespace

Ref real_rows(PyObject* obj, Py_ssize_t rows, const char* name)
{
    Ref array = real_array(obj, name);
    Ref ndim = owned(PyObject_GetAttr(array.get(), lib.ndim.get()));
    long dims = PyLong_AsLong(ndim.get());
    if (dims == -1 && PyErr_Occurred()) failed();
    if (dims != 2)
        refuse(PyExc_ValueError, "%s must have two dimensions (channels, samples), not %ld", name, dims);
    Ref values = as_dtype(array.get(), lib.float64.get());
    // Checked on the converted array, as real_vector does.
    Export view;
    view.strided(values.get());
    if (!view.holds('d') || view.ndim() != 2)
        refuse(PyExc_TypeError, "%s did not convert to a two-dimensional float64 array", name);
    if (view.extent(0) != rows)
        refuse(PyExc_ValueError, "%s must have %zd rows (channels), not %zd", name, rows, view.extent(0));
    return values;
}

Ref as_complex(PyObject* obj) { return as_dtype(obj, lib.complex128.get()); }

Ref empty_array(const Py_ssize_t* shape, int ndim, PyObject* dtype)
{
    Ref sizes = owned(PyTuple_New(ndim));
    for (int d = 0; d < ndim; ++d) PyTuple_SET_ITEM(sizes.get(), d, owned(PyLong_FromSsize_t(shape[d])).release());
    PyObject* const args[] = {sizes.get(), dtype};
    return owned(estimator::compat::vectorcall(lib.empty.get(), args, 2, nullptr));
}

Ref real_vector(PyObject* obj, const char* name)
{
    Ref array = real_array(obj, name);
    Ref values = as_dtype(array.get(), lib.float64.get());
    // Checked on the converted array: asarray can hand back anything a
    // subclass's __array__ made.
    Export view;
    view.vector(values.get(), 'd', -1, false, name);
    return values;
}

Ref float_array(const double* values, Py_ssize_t n)
{
    Ref array = new_array(n, lib.float64.get());
    Export view;
    view.vector(array.get(), 'd', n, true, "result");
    for (Py_ssize_t i = 0; i < n; ++i) std::memcpy(view.data() + i * view.stride(), values + i, 8);
    return array;
}

Ref complex_array(const std::complex<double>* values, Py_ssize_t n)
{
    Ref array = new_array(n, lib.complex128.get());
    Export view;
    view.vector(array.get(), 'Z', n, true, "result");
    for (Py_ssize_t i = 0; i < n; ++i) std::memcpy(view.data() + i * view.stride(), values + i, 16);
    return array;
}

Ref empty_matrix(Py_ssize_t rows, Py_ssize_t columns)
{
    Ref r = owned(PyLong_FromSsize_t(rows));
    Ref c = owned(PyLong_FromSsize_t(columns));
    Ref shape = owned(PyTuple_Pack(2, r.get(), c.get()));
    PyObject* const args[] = {shape.get()};
    return owned(estimator::compat::vectorcall(lib.empty.get(), args, 1, nullptr));
}

Buffer<double> float_values(PyObject* obj, Py_ssize_t length, const char* name)
{
    Ref array = as_dtype(obj, lib.float64.get());
    Export view;
    view.vector(array.get(), 'd', length, false, name);
    Py_ssize_t n = view.length();
    Buffer<double> out(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) std::memcpy(&out[i], view.data() + i * view.stride(), 8);
    return out;
}

Buffer<std::complex<double>> complex_values(PyObject* obj, Py_ssize_t length, const char* name)
{
    Ref array = as_dtype(obj, lib.complex128.get());
    Export view;
    view.vector(array.get(), 'Z', length, false, name);
    Buffer<std::complex<double>> out(static_cast<size_t>(length));
    for (Py_ssize_t i = 0; i < length; ++i) std::memcpy(&out[i], view.data() + i * view.stride(), 16);
    return out;
}

}  // namespace welch
