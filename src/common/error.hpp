// The C++ side of a Python exception: the one error idiom of the three
// modules.
//
// Inside the modules, a failed C-API call leaves its exception set and throws
// Failure.  The estimator's steps pass the source line that the traceback
// entry of the failing step names; tarvex_welch adds no traceback entries
// and passes no line (0).  Every function the interpreter calls catches
// Failure once, turning it back into NULL or -1 (guarded() below, or the
// estimator's method objects and execution step).
//
// Forced unwinds.  Up to 3.13, a thread other than the finalising one that
// takes the interpreter lock back once finalisation has begun is ended with
// pthread_exit, which unwinds its stack: a forced unwind
// (abi::__forced_unwind), which may start wherever Python code runs or the
// lock is taken back.  It must pass through every frame of the modules:
//  1. No function that can run Python code, or take the lock back, is
//     noexcept (a noexcept frame turns the unwind into std::terminate), nor
//     is a destructor that can (Ref, TypedView: noexcept(false)).  The feed
//     engine stops and waits for its pool's threads before an unwind leaves
//     the frames whose memory they use (src/welch/engine/pool.hpp).
//  2. No handler swallows it: guarded() lets it go on and stops the process
//     on any other exception, as noexcept would (pass_only_forced_unwind()).
//  3. The destructors it runs hold no lock: Ref, TypedView and the other
//     owners of Python state release nothing then (compat::holds_lock()),
//     and C++ memory simply leaks; the thread ends.
// From 3.14 on the interpreter parks such a thread instead; nothing unwinds.
#pragma once

#include "ref.hpp"

#include <cstdarg>
#include <exception>
#include <new>

#include <cxxabi.h>

namespace common {

// Thrown only while a Python exception is set.
struct Failure {
    int line;
};

// The exception is already set.
[[noreturn]] inline void fail(int line = 0)
{
    throw Failure{line};
}

// Takes over a new reference, or throws when the call that made it failed.
inline Ref must(PyObject* new_ref, int line = 0)
{
    if (!new_ref) fail(line);
    return Ref::steal(new_ref);
}

inline Ref must(Ref made, int line = 0)
{
    if (!made) fail(line);
    return made;
}

// For C-API calls that return -1 on failure.
inline int must_ok(int status, int line = 0)
{
    if (status < 0) fail(line);
    return status;
}

// Sets an exception of `type` with its final text, once, and throws.
// PyErr_Format's conversions (%zd, %R, %s, ...).
[[noreturn]] inline void refuse(PyObject* type, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    PyErr_FormatV(type, format, args);
    va_end(args);
    fail();
}

// Inside `catch (...)`: lets a forced unwind go on, and stops the process on
// any other exception.  In the sanitizer build (AddressSanitizer with the
// sanitizer of undefined behaviour) a forced unwind is told apart by having
// no C++ exception object (std::current_exception() is empty for it), since
// the runtime binds a handler's reference of abi::__forced_unwind to a null
// pointer, which that sanitizer reports and stops the thread on.  Elsewhere
// by that handler, as std::current_exception() needs a newer C++ runtime
// than manylinux2014 has.
[[noreturn]] inline void pass_only_forced_unwind()
{
#if defined(__SANITIZE_ADDRESS__)
    if (!std::current_exception()) throw;  // the thread is being ended
#else
    try {
        throw;
    } catch (const abi::__forced_unwind&) {
        throw;  // the thread is being ended
    } catch (...) {
    }
#endif
    std::terminate();
}

// The Python exception for a C++ library's exception, set at the one
// boundary where it is caught: MemoryError for std::bad_alloc, RuntimeError
// with its text for any other std::exception.
inline void set_library_error(const std::exception& error) noexcept
{
    if (dynamic_cast<const std::bad_alloc*>(&error))
        PyErr_NoMemory();
    else
        PyErr_SetString(PyExc_RuntimeError, error.what());
}

// The body of a slot that has no traceback entry of its own: runs `body`
// (which returns a Ref) and turns Failure and a library's exception
// (set_library_error) into NULL with the exception set.  A forced unwind
// passes.
template <class Body>
PyObject* guarded(const Body& body)
{
    try {
        return body().release();
    } catch (const Failure&) {
        return nullptr;
    } catch (const std::exception& error) {
        // std::bad_alloc from operator new or from a Buffer whose size no
        // allocation can hold (src/welch/engine/buffer.hpp); the engine
        // turns the transform's exceptions into Python's itself.
        set_library_error(error);
        return nullptr;
    } catch (...) {
        pass_only_forced_unwind();
    }
}

}  // namespace common
