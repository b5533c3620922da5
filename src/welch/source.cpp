// Signals read where they lie (source.hpp).
#include "source.hpp"

#include "arrays.hpp"
#include "common/typed_view.hpp"

#include <cstring>
#include <new>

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

namespace {

// The element of each part of a buffer format of one complex number ("Zd",
// "<Zf", "Zg"), of `itemsize` bytes; false for any other format.
bool parse_complex(const char* format, Py_ssize_t itemsize, Element& element, bool& swapped)
{
    if (!format) return false;
    format = common::format_code(format, &swapped);
    if (format[0] != 'Z' || format[1] == '\0' || format[2] != '\0') return false;
    if (format[1] == 'f' && itemsize == 8)
        element = Element::Float32;
    else if (format[1] == 'd' && itemsize == 16)
        element = Element::Float64;
    else if (format[1] == 'g' && itemsize == static_cast<Py_ssize_t>(2 * sizeof(long double)))
        element = Element::LongDouble;
    else
        return false;
    return true;
}

// The imaginary part of a real signal in a complex stream.
const double kZero = 0.0;

}  // namespace

struct Arrays::One {
    Ref array;
    common::TypedView view;  // array's export, released before array
    bool is_complex = false;

    // Exports `array` and tells whether the engine reads it where it lies.
    bool readable(bool complex)
    {
        if (!view.request(array.get(), PyBUF_STRIDES | PyBUF_FORMAT)) {
            pass_memory_error();
            return false;
        }
        const Py_buffer& b = view.buffer();
        Element element;
        bool swapped = false;
        if (parse_element(b.format, b.itemsize, element, swapped)) {
            is_complex = false;
            return true;
        }
        if (complex && parse_complex(b.format, b.itemsize, element, swapped)) {
            is_complex = true;
            return true;
        }
        view.release();
        return false;
    }
};

Arrays::~Arrays()
{
    for (Py_ssize_t i = count_; i-- > 0;) ones_[i].~One();
    PyMem_Free(ones_);
}

int Arrays::ndim(Py_ssize_t i) const noexcept
{
    return ones_[i].view.buffer().ndim;
}

void Arrays::convert(const ModuleState& st, PyObject* const* objs, Py_ssize_t count, bool complex)
{
    if (count > 0) {
        if (static_cast<size_t>(count) > PY_SSIZE_T_MAX / sizeof(One)) throw std::bad_alloc();
        ones_ = static_cast<One*>(PyMem_Malloc(static_cast<size_t>(count) * sizeof(One)));
        if (!ones_) throw std::bad_alloc();
    }
    for (; count_ < count; ++count_) new (&ones_[count_]) One();
    for (Py_ssize_t i = 0; i < count; ++i) {
        One& one = ones_[i];
        char name[64];
        PyOS_snprintf(name, sizeof name, "feed() argument %zd", i + 1);
        Ref dtype;
        one.array = as_array(st, objs[i], dtype);
        const char kind = dtype_kind(st, dtype.get());
        if (kind == 'c' && !complex)
            refuse(PyExc_TypeError,
                   "%s must be real, not complex (dtype %S): complex signals need WelchChannels(complex=True)", name,
                   dtype.get());
        const bool in_place = kind != 0 && std::strchr(complex ? "biufc" : "biuf", kind) != nullptr;
        if (in_place && one.readable(complex)) {
            one.view.release();
            continue;
        }
        pass_memory_error();
        // Every other input, with the checks and messages of the conversion.
        one.array = complex && (kind == 'c' || kind == 'O') ? as_complex(st, one.array.get())
                                                            : real_values(st, one.array.get(), name);
    }
}

void Arrays::expose(Py_ssize_t channels, bool complex)
{
    // 1. Every array exported and its shape checked.
    Py_ssize_t signals = 0;
    for (Py_ssize_t i = 0; i < count_; ++i) {
        One& one = ones_[i];
        if (!one.readable(complex))
            refuse(PyExc_TypeError, "feed() argument %zd must be an array of %s numbers", i + 1,
                   complex ? "real or complex" : "real");
        const Py_buffer& b = one.view.buffer();
        if (b.ndim < 1)
            refuse(PyExc_ValueError, "feed() argument %zd must have a dimension at least (time along its last)", i + 1);
        const Py_ssize_t n = b.shape[b.ndim - 1];
        if (i == 0) length_ = n;
        if (n != length_)
            refuse(PyExc_ValueError,
                   "feed() needs arrays of the same length along their last axis, not %zd (argument 1) and %zd "
                   "(argument %zd)",
                   length_, n, i + 1);
        // Its signals: none where a leading dimension is 0; counted only up
        // to past the most channels (the sizes of an empty array can
        // multiply out past any integer).
        Py_ssize_t own = 1;
        for (int d = 0; d < b.ndim - 1; ++d)
            if (b.shape[d] == 0) own = 0;
        for (int d = 0; d < b.ndim - 1 && own > 0; ++d)
            own = own > kMostSignals / b.shape[d] ? kMostSignals + 1 : own * b.shape[d];
        signals = signals + own > kMostSignals ? kMostSignals + 1 : signals + own;
    }
    if (count_ == 0) refuse(PyExc_TypeError, "feed() needs at least one array (%zd channels in all)", channels);
    if (signals != channels)
        refuse(PyExc_ValueError, "feed() needs arrays whose leading dimensions make %zd channels in all, not %s%zd",
               channels, signals > kMostSignals ? "more than " : "", signals > kMostSignals ? kMostSignals : signals);

    // 2. The Sources, signal after signal, each array's in C order.
    const Py_ssize_t per = complex ? 2 : 1;
    sources_ = Buffer<Source>(static_cast<size_t>(per * channels));
    Py_ssize_t at = 0;
    for (Py_ssize_t i = 0; i < count_; ++i) {
        One& one = ones_[i];
        const Py_buffer& b = one.view.buffer();
        Element element = Element::Float64;
        bool swapped = false;
        if (one.is_complex)
            parse_complex(b.format, b.itemsize, element, swapped);
        else
            parse_element(b.format, b.itemsize, element, swapped);
        const int lead = b.ndim - 1;
        Py_ssize_t index[PyBUF_MAX_NDIM] = {};
        Py_ssize_t own = 1;
        for (int d = 0; d < lead; ++d) own *= b.shape[d];  // at most channels: checked above
        for (Py_ssize_t k = 0; k < own; ++k) {
            const char* data = one.view.data();
            for (int d = 0; d < lead; ++d) data += index[d] * b.strides[d];
            Source& re = sources_[per * at];
            re.data = data;
            re.stride = b.strides[lead];
            re.element = element;
            re.swapped = swapped;
            if (complex) {
                Source& im = sources_[per * at + 1];
                if (one.is_complex) {
                    im = re;
                    im.data = data + b.itemsize / 2;
                } else {
                    im.data = reinterpret_cast<const char*>(&kZero);
                    im.stride = 0;
                    im.element = Element::Float64;
                    im.swapped = false;
                }
            }
            ++at;
            for (int d = lead - 1; d >= 0; --d) {  // the next index in C order
                if (++index[d] < b.shape[d]) break;
                index[d] = 0;
            }
        }
    }
}

}  // namespace welch
