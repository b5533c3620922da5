// Signals read where they lie (source.hpp).
#include "source.hpp"

#include "arrays.hpp"
#include "estimator/compat.hpp"
#include "estimator/error.hpp"

#include <cstring>

namespace welch {


namespace {

// The element of a buffer format of one real number ("<h", ">d", "=f",
// "l", "?"), of `itemsize` bytes; false for any other format.
bool parse_element(const char* format, Py_ssize_t itemsize, Element& element, bool& swapped)
{
    if (!format) return false;
    const bool little = PY_LITTLE_ENDIAN != 0;
    bool big = !little;
    switch (*format) {
    case '<': big = false; ++format; break;
    case '>': case '!': big = true; ++format; break;
    case '@': case '=': ++format; break;
    default: break;
    }
    if (format[0] == '\0' || format[1] != '\0') return false;
    swapped = big == little;
    const char code = format[0];
    if (code == '?' && itemsize == 1) {
        element = Element::Bool;
        return true;
    }
    if (code == 'f' && itemsize == 4) {
        element = Element::Float32;
        return true;
    }
    if (code == 'd' && itemsize == 8) {
        element = Element::Float64;
        return true;
    }
    const bool is_signed = std::strchr("bhilq", code) != nullptr;
    if (!is_signed && !std::strchr("BHILQ", code)) return false;
    switch (itemsize) {
    case 1: element = is_signed ? Element::Int8 : Element::UInt8; return true;
    case 2: element = is_signed ? Element::Int16 : Element::UInt16; return true;
    case 4: element = is_signed ? Element::Int32 : Element::UInt32; return true;
    case 8: element = is_signed ? Element::Int64 : Element::UInt64; return true;
    default: return false;
    }
}

}  // namespace

bool Samples::read_in_place()
{
    if (PyObject_GetBuffer(array_.get(), &view_, PyBUF_STRIDES | PyBUF_FORMAT) < 0) {
        PyErr_Clear();
        return false;
    }
    held_ = true;
    Element element;
    bool swapped = false;
    if (view_.ndim == 1 && parse_element(view_.format, view_.itemsize, element, swapped)) {
        source_.data = static_cast<const char*>(view_.buf);
        source_.stride = view_.strides ? view_.strides[0] : view_.itemsize;
        source_.element = element;
        source_.swapped = swapped;
        return true;
    }
    PyBuffer_Release(&view_);
    held_ = false;
    return false;
}

void Samples::take(const ModuleState& st, PyObject* obj, const char* name)
{
    // numpy.asarray gives an ndarray back as it is (a memmap as a view of
    // the same memory) and makes one of anything else.  Only an ndarray is
    // read in place: other exporters (bytes) mean something else to NumPy.
    PyObject* const args[] = {obj};
    array_ = must(estimator::compat::vectorcall(st.asarray.get(), args, 1, nullptr), __LINE__);
    Ref dtype = must(PyObject_GetAttr(array_.get(), st.names.dtype.get()), __LINE__);
    Ref kind = must(PyObject_GetAttr(dtype.get(), st.names.kind.get()), __LINE__);
    const char* k = PyUnicode_Check(kind.get()) ? PyUnicode_AsUTF8(kind.get()) : nullptr;
    if (k && (std::strcmp(k, "b") == 0 || std::strcmp(k, "i") == 0 || std::strcmp(k, "u") == 0 ||
              std::strcmp(k, "f") == 0) &&
        read_in_place())
        return;
    PyErr_Clear();
    // Every other input, with the checks and messages of the conversion.
    array_ = real_vector(st, obj, name);
    if (!read_in_place() || source_.element != Element::Float64) {
        PyErr_Format(PyExc_TypeError, "%s must hold real numbers", name);
        estimator::fail(__LINE__);
    }
}

bool Rows::read_in_place(Py_ssize_t channels)
{
    if (PyObject_GetBuffer(array_.get(), &view_, PyBUF_STRIDES | PyBUF_FORMAT) < 0) {
        PyErr_Clear();
        return false;
    }
    held_ = true;
    Element element;
    bool swapped = false;
    if (view_.ndim == 2 && view_.shape[0] == channels && parse_element(view_.format, view_.itemsize, element, swapped)) {
        sources_ = Buffer<Source>(static_cast<size_t>(channels));
        for (Py_ssize_t c = 0; c < channels; ++c) {
            sources_[c].data = static_cast<const char*>(view_.buf) + c * view_.strides[0];
            sources_[c].stride = view_.strides[1];
            sources_[c].element = element;
            sources_[c].swapped = swapped;
        }
        return true;
    }
    PyBuffer_Release(&view_);
    held_ = false;
    return false;
}

void Rows::take(const ModuleState& st, PyObject* obj, Py_ssize_t channels, const char* name)
{
    PyObject* const args[] = {obj};
    array_ = must(estimator::compat::vectorcall(st.asarray.get(), args, 1, nullptr), __LINE__);
    Ref dtype = must(PyObject_GetAttr(array_.get(), st.names.dtype.get()), __LINE__);
    Ref kind = must(PyObject_GetAttr(dtype.get(), st.names.kind.get()), __LINE__);
    const char* k = PyUnicode_Check(kind.get()) ? PyUnicode_AsUTF8(kind.get()) : nullptr;
    if (k && (std::strcmp(k, "b") == 0 || std::strcmp(k, "i") == 0 || std::strcmp(k, "u") == 0 ||
              std::strcmp(k, "f") == 0) &&
        read_in_place(channels))
        return;
    PyErr_Clear();
    // Every other input (and a wrong shape), with the checks and messages of
    // the conversion.
    array_ = real_rows(st, obj, channels, name);
    if (!read_in_place(channels) || sources_[0].element != Element::Float64) {
        PyErr_Format(PyExc_TypeError, "%s must hold real numbers", name);
        estimator::fail(__LINE__);
    }
}

}  // namespace welch
