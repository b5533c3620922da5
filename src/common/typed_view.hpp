// Typed views: a one-dimensional view with a fixed element type over the
// buffer that an object exports, made directly on the buffer protocol.  The
// one buffer exporter and format parser of the three modules: the estimator binds
// its accumulators with bind_buffer(); tarvex_welch requests its exports
// with TypedView::request() and tests them with has_element()
// (src/welch/arrays.cpp, and src/welch/source.cpp for the signals the feed
// engine reads where they lie).
//
// Ownership rules:
//  1. A Py_buffer is filled in place, in the struct that keeps it for as long
//     as the export lasts, and released from there.  It is never copied or
//     moved: an exporter may point `shape` or `strides` into the very record
//     it filled (array.array points `strides` at its `itemsize`), and its
//     release hook is entitled to get back the record it filled.
//  2. bind_buffer() and TypedView::request() are the places that request an
//     export; a TypedView (on the stack of its user) and a view object (in
//     its own memory) each pass the record they keep.
//  3. Whoever holds a bound record releases it exactly once, with
//     PyBuffer_Release on that record.
#pragma once

#include "ref.hpp"

namespace common {

struct ElementType {
    const char* name;    // in the estimator's messages: "double", "double complex"
    const char* format;  // the struct-module format: "d", "Zd"
    Py_ssize_t size;     // bytes per element
    const char* dtype;   // in tarvex_welch's messages: "float64", "complex128"
};

extern const ElementType kDouble;
extern const ElementType kDoubleComplex;

// The struct-module format `format` without its byte-order prefix ("<h"
// gives "h"); `swapped` tells whether the prefix asks for the byte order
// opposite to the machine's.
const char* format_code(const char* format, bool* swapped);

// Whether an export's elements are `type`: its format, without a prefix
// that means native byte order, is `type.format` (a missing format means
// "B"), and its item size is `type.size`.  A prefix asking for the other
// byte order never matches.
bool has_element(const Py_buffer& buffer, const ElementType& type);

// Requests the buffer of `obj` into `buffer`, in place, writable, with
// strides and format, and keeps it if, in this order, it has one dimension,
// its format describes `type`, its item size is `type.size` and it has no
// sub-offsets.  On success `buffer` holds the export; otherwise it holds
// none (`buffer.obj` is null) and the exporter's exception or a ValueError
// is set.
bool bind_buffer(Py_buffer& buffer, PyObject* obj, const ElementType& type);

// The number of elements and the byte step between them of a record that
// bind_buffer() bound.
inline Py_ssize_t buffer_length(const Py_buffer& b)
{
    return b.shape ? b.shape[0] : b.len / b.itemsize;
}
inline Py_ssize_t buffer_stride(const Py_buffer& b)
{
    return b.strides ? b.strides[0] : b.itemsize;
}

// A typed view that lives where it is declared and releases its export when
// it goes out of scope, so every exit path of its user releases what it
// bound.  It neither copies nor moves (rule 1).
class TypedView {
public:
    TypedView() = default;
    TypedView(const TypedView&) = delete;
    TypedView& operator=(const TypedView&) = delete;
    ~TypedView() noexcept(false) { release(); }

    // Binds the buffer of `obj` (see bind_buffer); false with the exception
    // set.
    bool bind(PyObject* obj, const ElementType& type);
    // Requests the buffer of `obj` with `flags` and tests nothing; false
    // with the exporter's exception set.
    bool request(PyObject* obj, int flags);
    // Releases the export; on a thread that no longer holds the lock (a
    // forced unwind) it is left held.
    void release();

    // The export, while one is held.
    const Py_buffer& buffer() const { return buffer_; }
    char* data() const { return static_cast<char*>(buffer_.buf); }
    Py_ssize_t length() const { return buffer_length(buffer_); }
    Py_ssize_t stride() const { return buffer_stride(buffer_); }

private:
    Py_buffer buffer_{};
    bool held_ = false;
};

}  // namespace common
