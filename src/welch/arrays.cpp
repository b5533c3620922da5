// Conversion of inputs into float64 vectors, buffer exports and result arrays.
#include "arrays.hpp"

#include "common/compat.hpp"

#include <cstring>

namespace welch {

using common::ElementType;

namespace {

// The elements are uninitialised, as numpy.empty leaves them, so a caller must write all n before
// handing the array out.
Ref new_array(const ModuleState& st, Py_ssize_t n, PyObject* dtype)
{
    Ref length = must(PyLong_FromSsize_t(n));
    PyObject* const args[] = {length.get(), dtype};
    return must(common::compat::vectorcall(st.empty.get(), args, 2, nullptr));
}

// numpy.asarray makes no copy when the dtype already matches, so the result may be the caller's
// own array: read from it, never write.
Ref as_dtype(const ModuleState& st, PyObject* obj, PyObject* dtype)
{
    PyObject* const args[] = {obj, dtype};
    return must(common::compat::vectorcall(st.asarray.get(), args, 2, nullptr));
}

}  // namespace

void export_vector(TypedView& view, PyObject* obj, const ElementType& type, Py_ssize_t length, bool writable,
                   const char* name)
{
    // Asking for strides admits vectors that are not contiguous, such as a[::2], so readers must
    // step by stride() and not by the element size.
    int flags = PyBUF_STRIDES | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
    if (!view.request(obj, flags)) {
        // NumPy refuses a read-only array with ValueError.
        if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_BufferError) &&
            !(writable && PyErr_ExceptionMatches(PyExc_ValueError)))
            fail();
        // Only a refused export gets this far; other exceptions, such as MemoryError, have already
        // gone on unchanged. The exporter's error gives way to one that names the argument.
        PyErr_Clear();
        refuse(PyExc_TypeError, "%s must be a%s one-dimensional buffer of %s, not %.100s", name,
               writable ? " writable" : "", type.dtype, Py_TYPE(obj)->tp_name);
    }
    const Py_buffer& b = view.buffer();
    // In the buffer protocol a null format means unsigned bytes, hence the "B" in the message.
    if (!common::has_element(b, type))
        refuse(PyExc_TypeError, "%s must hold %s, not elements of format '%s'", name, type.dtype,
               b.format ? b.format : "B");
    if (b.ndim != 1) refuse(PyExc_ValueError, "%s must have one dimension, not %d", name, b.ndim);
    // A negative length accepts any vector, while 0 insists on an empty one.
    if (length >= 0 && view.length() != length)
        refuse(PyExc_ValueError, "%s must have %zd elements, not %zd", name, length, view.length());
}

Ref as_array(const ModuleState& st, PyObject* obj, Ref& dtype)
{
    PyObject* const args[] = {obj};
    Ref array = must(common::compat::vectorcall(st.asarray.get(), args, 1, nullptr));
    // Read before any conversion to float64, so that the input's own type still shows: [1, 2j]
    // gives a dtype of kind 'c' here.
    dtype = must(PyObject_GetAttr(array.get(), st.names.dtype.get()));
    return array;
}

char dtype_kind(const ModuleState& st, PyObject* dtype)
{
    Ref kind = must(PyObject_GetAttr(dtype, st.names.kind.get()));
    // k is null in two cases: kind is no string, which sets no exception and gives 0, or its UTF-8
    // form could not be made, which leaves an exception to pass on.
    const char* k = PyUnicode_Check(kind.get()) ? PyUnicode_AsUTF8(kind.get()) : nullptr;
    if (!k) {
        if (PyErr_Occurred()) fail();
        return 0;
    }
    return std::strlen(k) == 1 ? k[0] : 0;
}

namespace {

// Refuses an array of objects that holds anything but real numbers: the
// conversion to float64 would parse strings and take None for NaN.
void check_objects(PyObject* array, const char* name)
{
    // Flattening lets one loop cover an array of any number of dimensions.
    Ref flat = must(PyObject_CallMethod(array, "ravel", nullptr));
    Ref items = must(PySequence_Fast(flat.get(), "an array of objects"));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
    PyObject** item = PySequence_Fast_ITEMS(items.get());  // the list is ours: nothing else changes it
    for (Py_ssize_t i = 0; i < n; ++i) {
        // Tested before PyNumber_Check, which can accept a complex number too.
        if (PyComplex_Check(item[i]))
            refuse(PyExc_TypeError, "%s must be real, not complex (in an array of dtype object)", name);
        // This asks only whether the type offers a numeric conversion, which str and None do not;
        // the conversion itself runs later, in as_dtype, and can still fail.
        if (!PyNumber_Check(item[i]))
            refuse(PyExc_TypeError, "%s must hold real numbers, not %.100s (in an array of dtype object)", name,
                   Py_TYPE(item[i])->tp_name);
    }
}

// numpy.asarray(obj), refused unless it holds real numbers.
Ref real_array(const ModuleState& st, PyObject* obj, const char* name)
{
    Ref dtype;
    Ref array = as_array(st, obj, dtype);
    const char kind = dtype_kind(st, dtype.get());
    if (kind == 'c') refuse(PyExc_TypeError, "%s must be real, not complex (dtype %S)", name, dtype.get());
    // The test for 0 has to come first: strchr also finds the terminating null, so a kind of 0
    // would pass as if it were listed. Strings ('U', 'S') and dates ('M') are refused here.
    if (kind == 0 || !std::strchr("biufO", kind))
        refuse(PyExc_TypeError, "%s must hold real numbers, not dtype %S", name, dtype.get());
    if (kind == 'O') check_objects(array.get(), name);
    return array;
}

}  // namespace

Ref real_vector(const ModuleState& st, PyObject* obj, const char* name)
{
    Ref array = real_array(st, obj, name);
    Ref values = as_dtype(st, array.get(), st.float64.get());
    // Checked on the converted array: asarray can hand back anything a
    // subclass's __array__ made.
    TypedView view;
    // This export serves only as a check and ends on return, so the caller must export the array
    // again to read it.
    export_vector(view, values.get(), kDouble, -1, false, name);
    return values;
}

Ref real_rows(const ModuleState& st, PyObject* obj, Py_ssize_t rows, const char* name)
{
    Ref array = real_array(st, obj, name);
    Ref values = as_dtype(st, array.get(), st.float64.get());
    // Checked on the converted array, as real_vector does.
    TypedView view;
    export_strided(view, values.get());
    const Py_buffer& b = view.buffer();
    // The number of dimensions is settled before shape[0] is read below, as a zero-dimensional
    // buffer has no shape entries.
    if (b.ndim != 2) refuse(PyExc_ValueError, "%s must have two dimensions (channels, samples), not %d", name, b.ndim);
    if (!common::has_element(b, kDouble)) refuse(PyExc_TypeError, "%s did not convert to a float64 array", name);
    // Only the rows are fixed: with rows = 2, shape (2, 1000) passes and (3, 1000) does not. The
    // samples per row may be any number, even none.
    if (b.shape[0] != rows)
        refuse(PyExc_ValueError, "%s must have %zd rows (channels), not %zd", name, rows, b.shape[0]);
    return values;
}

Ref real_values(const ModuleState& st, PyObject* obj, const char* name)
{
    Ref array = real_array(st, obj, name);
    return as_dtype(st, array.get(), st.float64.get());
}

Ref as_complex(const ModuleState& st, PyObject* obj)
{
    return as_dtype(st, obj, st.complex128.get());
}

Ref empty_array(const ModuleState& st, const Py_ssize_t* shape, int ndim, PyObject* dtype)
{
    Ref sizes = must(PyTuple_New(ndim));
    // PyTuple_SET_ITEM steals the reference, hence release(). If a later size fails, the tuple is
    // freed with its remaining slots still null, which its dealloc allows.
    for (int d = 0; d < ndim; ++d) PyTuple_SET_ITEM(sizes.get(), d, must(PyLong_FromSsize_t(shape[d])).release());
    PyObject* const args[] = {sizes.get(), dtype};
    return must(common::compat::vectorcall(st.empty.get(), args, 2, nullptr));
}

void export_strided(TypedView& view, PyObject* obj)
{
    // The exporter's own exception is passed on, where export_vector would reword it.
    if (!view.request(obj, PyBUF_STRIDES | PyBUF_FORMAT)) fail();
}

void export_contiguous(TypedView& view, PyObject* obj, const ElementType& type, Py_ssize_t size)
{
    if (!view.request(obj, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | PyBUF_WRITABLE)) fail();
    const Py_buffer& b = view.buffer();
    // b.len counts bytes, so 6 doubles need 48. The shape is not compared: a (2, 3) array passes
    // for size 6.
    if (!common::has_element(b, type) || b.len != size * type.size)
        refuse(PyExc_RuntimeError, "a result array of unexpected type or size");
}

Ref float_array(const ModuleState& st, const double* values, Py_ssize_t n)
{
    Ref array = new_array(st, n, st.float64.get());
    TypedView view;
    export_vector(view, array.get(), kDouble, n, true, "result");
    // Strides are in bytes, so the offset is added to the data pointer as it stands; memcpy puts
    // no alignment demand on the target.
    for (Py_ssize_t i = 0; i < n; ++i) std::memcpy(view.data() + i * view.stride(), values + i, 8);
    return array;
}

Ref complex_array(const ModuleState& st, const std::complex<double>* values, Py_ssize_t n)
{
    Ref array = new_array(st, n, st.complex128.get());
    TypedView view;
    export_vector(view, array.get(), kDoubleComplex, n, true, "result");
    // A std::complex<double> is laid out as two doubles, real then imaginary, which matches a
    // complex128 element of 16 bytes.
    for (Py_ssize_t i = 0; i < n; ++i) std::memcpy(view.data() + i * view.stride(), values + i, 16);
    return array;
}

Buffer<double> float_values(const ModuleState& st, PyObject* obj, Py_ssize_t length, const char* name)
{
    Ref array = as_dtype(st, obj, st.float64.get());
    TypedView view;
    export_vector(view, array.get(), kDouble, length, false, name);
    // Taken from the view and not from `length`, which may be negative to accept any size.
    Py_ssize_t n = view.length();
    Buffer<double> out(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) std::memcpy(&out[i], view.data() + i * view.stride(), 8);
    return out;
}

Buffer<std::complex<double>> complex_values(const ModuleState& st, PyObject* obj, Py_ssize_t length, const char* name)
{
    Ref array = as_dtype(st, obj, st.complex128.get());
    TypedView view;
    export_vector(view, array.get(), kDoubleComplex, length, false, name);
    // Here `length` itself sizes the storage, so it must not be negative: export_vector would
    // accept -1, but the cast would turn it into a huge size.
    Buffer<std::complex<double>> out(static_cast<size_t>(length));
    for (Py_ssize_t i = 0; i < length; ++i) std::memcpy(&out[i], view.data() + i * view.stride(), 16);
    return out;
}

}  // namespace welch
