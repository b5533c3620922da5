// Refusals: sets an exception with its final text once and throws Failure.
#pragma once

#include "estimator/error.hpp"

#include <cstdarg>

namespace welch {

using estimator::Failure;
using estimator::must;
using estimator::must_ok;

// PyErr_Format's conversions (%zd, %R, %s, ...).
[[noreturn]] inline void refuse(PyObject* type, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    PyErr_FormatV(type, format, args);
    va_end(args);
    estimator::fail(0);
}

// The interpreter's own failure is already set.
[[noreturn]] inline void failed() { estimator::fail(0); }

inline Ref owned(PyObject* new_ref)
{
    if (!new_ref) failed();
    return Ref::steal(new_ref);
}

inline int ok(int status)
{
    if (status < 0) failed();
    return status;
}

}  // namespace welch

#include <exception>

namespace welch {

// The body of a slot: runs `body` (which returns a Ref) and turns Failure
// and exhausted memory into NULL with the exception set.
template <class Body>
PyObject* guarded(const Body& body) noexcept
{
    try {
        return body().release();
    } catch (const Failure&) {
        return nullptr;
    } catch (const std::exception&) {
        // std::bad_alloc, from operator new or from a Buffer whose size no
        // allocation can hold (buffer.hpp): the only C++ exceptions the
        // module's code can meet.
        PyErr_NoMemory();
        return nullptr;
    }
}

}  // namespace welch
