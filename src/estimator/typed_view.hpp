// Typed views: a one-dimensional view with a fixed element type over the
// buffer that an object exports, made directly on the buffer protocol.
//
// Ownership: a bound TypedView holds one buffer export of its object (and
// with it a reference to the object) until it is destroyed or the export is
// handed on with take().  Every exit path of a caller therefore releases the
// exports it made by letting its TypedViews go out of scope.
#pragma once

#include "ref.hpp"

namespace estimator {

struct ElementType {
    const char* name;    // in messages: "double", "double complex"
    const char* format;  // the struct-module format: "d", "Zd"
    Py_ssize_t size;     // bytes per element
};

extern const ElementType kDouble;
extern const ElementType kDoubleComplex;

class TypedView {
public:
    TypedView() noexcept = default;
    TypedView(TypedView&& other) noexcept;
    TypedView& operator=(TypedView&& other) noexcept;
    TypedView(const TypedView&) = delete;
    TypedView& operator=(const TypedView&) = delete;
    ~TypedView() { release(); }

    // Requests the buffer of `obj` writable, with strides and format, and
    // binds it if, in this order, it has one dimension, its format describes
    // `type`, its item size is `type.size` and it has no sub-offsets.
    // Returns false with the exporter's exception or a ValueError set.
    bool bind(PyObject* obj, const ElementType& type) noexcept;

    bool bound() const noexcept { return held_; }
    const Py_buffer& buffer() const noexcept { return buffer_; }
    const ElementType& type() const noexcept { return *type_; }
    // The number of elements and the byte step between them.  Read these,
    // never buffer().shape or strides: an exporter may point those into the
    // Py_buffer it filled (PyBuffer_FillInfo, array.array do), and that is
    // not the copy kept here, so they are read once, while binding.
    Py_ssize_t length() const noexcept { return length_; }
    Py_ssize_t stride() const noexcept { return stride_; }

    // Hands the export over to the caller, who must release it.
    Py_buffer take() noexcept;

    void release() noexcept;

private:
    Py_buffer buffer_{};
    Py_ssize_t length_ = 0;
    Py_ssize_t stride_ = 0;
    const ElementType* type_ = nullptr;
    bool held_ = false;
};

}  // namespace estimator
