// Signals read where they lie (source.hpp).
#include "source.hpp"

#include "arrays.hpp"
#include "common/typed_view.hpp"

#include <cstring>

namespace welch {


namespace {

// The element of a buffer format of one real number ("<h", ">d", "=f",
// "l", "?"), of `itemsize` bytes; false for any other format.
bool parse_element(const char* format, Py_ssize_t itemsize, Element& element, bool& swapped)
{
    if (!format) return false;
    format = common::format_code(format, &swapped);
    if (format[0] == '\0' || format[1] != '\0') return false;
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
    if (code == 'e' && itemsize == 2) {
        element = Element::Float16;
        return true;
    }
    if (code == 'g' && itemsize == static_cast<Py_ssize_t>(sizeof(long double))) {
        element = Element::LongDouble;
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

// Sets `array` to numpy.asarray(obj) (an ndarray is given back as it is, a
// memmap as a view of the same memory); whether its elements are of a kind
// the engine reads where they lie (bool, integers, floats).  Only an ndarray
// is read in place: other exporters (bytes) mean something else to NumPy.
bool engine_reads_kind(const ModuleState& st, PyObject* obj, Ref& array)
{
    Ref dtype;
    array = as_array(st, obj, dtype);
    const char kind = dtype_kind(st, dtype.get());
    return kind != 0 && std::strchr("biuf", kind) != nullptr;
}

// An exporter that cannot give the view the engine reads is read through the
// conversion instead; running out of memory on the way is not such a refusal,
// and is raised as it is.
void pass_memory_error()
{
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) fail();
    PyErr_Clear();
}

}  // namespace

bool Samples::read_in_place()
{
    if (!view_.request(array_.get(), PyBUF_STRIDES | PyBUF_FORMAT)) {
        pass_memory_error();
        return false;
    }
    const Py_buffer& b = view_.buffer();
    Element element;
    bool swapped = false;
    if (b.ndim == 1 && parse_element(b.format, b.itemsize, element, swapped)) {
        source_.data = view_.data();
        source_.stride = view_.stride();
        source_.element = element;
        source_.swapped = swapped;
        return true;
    }
    view_.release();
    return false;
}

void Samples::convert(const ModuleState& st, PyObject* obj, const char* name)
{
    if (engine_reads_kind(st, obj, array_) && read_in_place()) {
        view_.release();
        return;
    }
    pass_memory_error();
    // Every other input, with the checks and messages of the conversion.
    array_ = real_vector(st, obj, name);
}

void Samples::expose(const char* name)
{
    if (!read_in_place()) refuse(PyExc_TypeError, "%s must be a one-dimensional array of real numbers", name);
}

bool Rows::read_in_place(Py_ssize_t channels)
{
    if (!view_.request(array_.get(), PyBUF_STRIDES | PyBUF_FORMAT)) {
        pass_memory_error();
        return false;
    }
    const Py_buffer& b = view_.buffer();
    Element element;
    bool swapped = false;
    if (b.ndim == 2 && b.shape[0] == channels && parse_element(b.format, b.itemsize, element, swapped)) {
        sources_ = Buffer<Source>(static_cast<size_t>(channels));
        for (Py_ssize_t c = 0; c < channels; ++c) {
            sources_[c].data = view_.data() + c * b.strides[0];
            sources_[c].stride = b.strides[1];
            sources_[c].element = element;
            sources_[c].swapped = swapped;
        }
        return true;
    }
    view_.release();
    return false;
}

void Rows::convert(const ModuleState& st, PyObject* obj, Py_ssize_t channels, const char* name)
{
    if (engine_reads_kind(st, obj, array_) && read_in_place(channels)) {
        view_.release();
        return;
    }
    pass_memory_error();
    // Every other input (and a wrong shape), with the checks and messages of
    // the conversion.
    array_ = real_rows(st, obj, channels, name);
}

void Rows::expose(Py_ssize_t channels, const char* name)
{
    if (!read_in_place(channels))
        refuse(PyExc_TypeError, "%s must be an array of real numbers of %zd rows", name, channels);
}

}  // namespace welch
