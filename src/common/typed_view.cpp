// Typed views over the buffer protocol.
#include "typed_view.hpp"

#include <cstring>

namespace common {

// bind_buffer() and has_element() compare the format text exactly, once a prefix meaning native
// order is gone, and test the size separately. On a little-endian machine "<d" matches kDouble,
// while "1d" does not.
const ElementType kDouble{"double", "d", 8, "float64"};
const ElementType kDoubleComplex{"double complex", "Zd", 16, "complex128"};

// The result points into `format`, so it lives only as long as that string. At most one prefix
// character is skipped: on a little-endian machine ">d" gives "d" with `swapped` true. An empty
// string comes back unchanged.
const char* format_code(const char* format, bool* swapped)
{
    constexpr bool little = PY_LITTLE_ENDIAN != 0;
    *swapped = false;
    switch (*format) {
    case '@':
    case '=': return format + 1;
    case '<': *swapped = !little; return format + 1;
    case '>':
    case '!': *swapped = little; return format + 1;
    default: return format;
    }
}

namespace {

// The format without a byte-order prefix that means native order, or null
// when the prefix asks for the other order.
const char* native_format(const char* format)
{
    bool swapped;
    const char* code = format_code(format, &swapped);
    return swapped ? nullptr : code;
}

// Only a whole code is translated; any other format comes back as the exporter wrote it. That
// pointer may belong to the export, so it must be used before the buffer is released.
const char* format_description(const char* format)
{
    static const struct {
        const char* code;
        const char* name;
    } names[] = {
        {"c", "char"},
        {"b", "signed char"},
        {"B", "unsigned char"},
        {"?", "bool"},
        {"h", "short"},
        {"H", "unsigned short"},
        {"i", "int"},
        {"I", "unsigned int"},
        {"l", "long"},
        {"L", "unsigned long"},
        {"q", "long long"},
        {"Q", "unsigned long long"},
        {"n", "Py_ssize_t"},
        {"N", "size_t"},
        {"e", "half"},
        {"f", "float"},
        {"d", "double"},
        {"g", "long double"},
        {"Zf", "float complex"},
        {"Zd", "double complex"},
        {"Zg", "long double complex"},
        {"O", "object"},
    };
    const char* native = native_format(format);
    // A format in the other byte order skips the table, so the message shows ">d" rather than
    // claiming to have got the very type it expected.
    if (native)
        for (const auto& n : names)
            if (std::strcmp(native, n.code) == 0) return n.name;
    return format;
}

}  // namespace

void TypedView::release()
{
    if (held_ && compat::holds_lock()) {
        // Cleared first, because the release can run Python code: a nested call or an unwind then
        // finds nothing left to release a second time.
        held_ = false;
        PyBuffer_Release(&buffer_);
    }
}

bool TypedView::bind(PyObject* obj, const ElementType& type)
{
    // The new export is written into the same record, so the old one must go first or it could no
    // longer be released.
    release();
    held_ = bind_buffer(buffer_, obj, type);
    return held_;
}

bool TypedView::request(PyObject* obj, int flags)
{
    release();
    if (PyObject_GetBuffer(obj, &buffer_, flags) < 0) {
        buffer_.obj = nullptr;
        return false;
    }
    held_ = true;
    return true;
}

bool has_element(const Py_buffer& b, const ElementType& type)
{
    const char* native = native_format(b.format ? b.format : "B");
    return native && std::strcmp(native, type.format) == 0 && b.itemsize == type.size;
}

bool bind_buffer(Py_buffer& b, PyObject* obj, const ElementType& type)
{
    // PyBUF_WRITABLE makes a read-only exporter refuse here, with its own exception.
    if (PyObject_GetBuffer(obj, &b, PyBUF_WRITABLE | PyBUF_FORMAT | PyBUF_STRIDES) < 0) {
        b.obj = nullptr;  // a refusing exporter may have left anything here
        return false;
    }
    const char* format = b.format ? b.format : "B";
    const char* native = native_format(format);
    // The order of the tests decides the message: a two-dimensional float array is reported for
    // its dimensions, not its type.
    if (b.ndim != 1) {
        PyErr_Format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected %d, got %d)", 1, b.ndim);
    } else if (!native || std::strcmp(native, type.format) != 0) {
        PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected %s%s%s but got '%s'", "'", type.name, "'",
                     format_description(format));
    } else if (b.itemsize != type.size) {
        size_t got = static_cast<size_t>(b.itemsize), want = static_cast<size_t>(type.size);
        PyErr_Format(PyExc_ValueError, "Item size of buffer (%zu byte%s) does not match size of '%s' (%zu byte%s)", got,
                     got == 1 ? "" : "s", type.name, want, want == 1 ? "" : "s");
    } else if (b.suboffsets && b.suboffsets[0] >= 0) {
        PyErr_Format(PyExc_ValueError, "Buffer not compatible with direct access in dimension %d.", 0);
    } else {
        return true;
    }
    // Each failed test arrives here with its ValueError already set. The release must follow the
    // formatting, since the message may read the format string that the export owns.
    PyBuffer_Release(&b);  // sets b.obj to null
    return false;
}

}  // namespace common
