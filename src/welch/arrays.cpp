// Conversion of inputs into float64 vectors, buffer exports and result arrays.
#include "arrays.hpp"

#include "estimator/compat.hpp"

#include <cstring>

namespace welch {

using estimator::ElementType;

namespace {

Ref new_array(const ModuleState& st, Py_ssize_t n, PyObject* dtype)
{
    Ref length = must(PyLong_FromSsize_t(n));
    PyObject* const args[] = {length.get(), dtype};
    return must(estimator::compat::vectorcall(st.empty.get(), args, 2, nullptr));
}

Ref as_dtype(const ModuleState& st, PyObject* obj, PyObject* dtype)
{
    PyObject* const args[] = {obj, dtype};
    return must(estimator::compat::vectorcall(st.asarray.get(), args, 2, nullptr));
}

}  // namespace

void export_vector(TypedView& view, PyObject* obj, const ElementType& type, Py_ssize_t length, bool writable,
                   const char* name)
{
    int flags = PyBUF_STRIDES | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
    if (!view.request(obj, flags)) {
        // NumPy refuses a read-only array with ValueError.
        if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_BufferError) &&
            !(writable && PyErr_ExceptionMatches(PyExc_ValueError)))
            fail();
        PyErr_Clear();
        refuse(PyExc_TypeError, "%s must be a%s one-dimensional buffer of %s, not %.100s", name,
               writable ? " writable" : "", type.dtype, Py_TYPE(obj)->tp_name);
    }
    const Py_buffer& b = view.buffer();
    if (!estimator::has_element(b, type))
        refuse(PyExc_TypeError, "%s must hold %s, not elements of format '%s'", name, type.dtype,
               b.format ? b.format : "B");
    if (b.ndim != 1) refuse(PyExc_ValueError, "%s must have one dimension, not %d", name, b.ndim);
    if (length >= 0 && view.length() != length)
        refuse(PyExc_ValueError, "%s must have %zd elements, not %zd", name, length, view.length());
}

void export_matrix(TypedView& view, PyObject* obj, const ElementType& type, Py_ssize_t rows, Py_ssize_t columns,
                   bool writable)
{
    if (!view.request(obj, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0))) fail();
    const Py_buffer& b = view.buffer();
    if (!estimator::has_element(b, type) || b.ndim != 2 || b.shape[0] != rows || b.shape[1] != columns)
        refuse(PyExc_RuntimeError, "the transform returned an array of unexpected type or shape");
}

Ref real_vector(const ModuleState& st, PyObject* obj, const char* name)
{
    PyObject* const args[] = {obj};
    Ref array = must(estimator::compat::vectorcall(st.asarray.get(), args, 1, nullptr));
    Ref dtype = must(PyObject_GetAttr(array.get(), st.names.dtype.get()));
    Ref kind = must(PyObject_GetAttr(dtype.get(), st.names.kind.get()));
    const char* k = PyUnicode_Check(kind.get()) ? PyUnicode_AsUTF8(kind.get()) : nullptr;
    if (!k) {
        if (PyErr_Occurred()) fail();
        refuse(PyExc_TypeError, "%s has a dtype of unknown kind", name);
    }
    if (std::strcmp(k, "c") == 0)
        refuse(PyExc_TypeError, "%s must be real, not complex (dtype %S)", name, dtype.get());
    if (std::strlen(k) != 1 || !std::strchr("biufO", k[0]))
        refuse(PyExc_TypeError, "%s must hold real numbers, not dtype %S", name, dtype.get());
    Ref values = as_dtype(st, array.get(), st.float64.get());
    // Checked on the converted array: asarray can hand back anything a
    // subclass's __array__ made.
    TypedView view;
    export_vector(view, values.get(), kDouble, -1, false, name);
    return values;
}

Ref float_array(const ModuleState& st, const double* values, Py_ssize_t n)
{
    Ref array = new_array(st, n, st.float64.get());
    TypedView view;
    export_vector(view, array.get(), kDouble, n, true, "result");
    for (Py_ssize_t i = 0; i < n; ++i) std::memcpy(view.data() + i * view.stride(), values + i, 8);
    return array;
}

Ref complex_array(const ModuleState& st, const std::complex<double>* values, Py_ssize_t n)
{
    Ref array = new_array(st, n, st.complex128.get());
    TypedView view;
    export_vector(view, array.get(), kDoubleComplex, n, true, "result");
    for (Py_ssize_t i = 0; i < n; ++i) std::memcpy(view.data() + i * view.stride(), values + i, 16);
    return array;
}

Ref empty_matrix(const ModuleState& st, Py_ssize_t rows, Py_ssize_t columns)
{
    Ref r = must(PyLong_FromSsize_t(rows));
    Ref c = must(PyLong_FromSsize_t(columns));
    Ref shape = must(PyTuple_Pack(2, r.get(), c.get()));
    PyObject* const args[] = {shape.get()};
    return must(estimator::compat::vectorcall(st.empty.get(), args, 1, nullptr));
}

Buffer<double> float_values(const ModuleState& st, PyObject* obj, Py_ssize_t length, const char* name)
{
    Ref array = as_dtype(st, obj, st.float64.get());
    TypedView view;
    export_vector(view, array.get(), kDouble, length, false, name);
    Py_ssize_t n = view.length();
    Buffer<double> out(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) std::memcpy(&out[i], view.data() + i * view.stride(), 8);
    return out;
}

Buffer<std::complex<double>> complex_values(const ModuleState& st, PyObject* obj, Py_ssize_t length,
                                            const char* name)
{
    Ref array = as_dtype(st, obj, st.complex128.get());
    TypedView view;
    export_vector(view, array.get(), kDoubleComplex, length, false, name);
    Buffer<std::complex<double>> out(static_cast<size_t>(length));
    for (Py_ssize_t i = 0; i < length; ++i) std::memcpy(&out[i], view.data() + i * view.stride(), 16);
    return out;
}

}  // namespace welch
