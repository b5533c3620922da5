// The C++ side of a Python exception.
//
// Inside the modules, a failed C-API call leaves its exception set and throws
// Failure, which carries the source line that the traceback entry of the
// failing step names.  Every function the interpreter calls is noexcept and
// catches Failure once, turning it back into NULL or -1.
#pragma once

#include "ref.hpp"

namespace estimator {

// Thrown only while a Python exception is set.
struct Failure {
    int line;
};

[[noreturn]] inline void fail(int line) { throw Failure{line}; }

// Takes over a new reference, or throws when the call that made it failed.
inline Ref must(PyObject* new_ref, int line)
{
    if (!new_ref) fail(line);
    return Ref::steal(new_ref);
}

inline Ref must(Ref made, int line)
{
    if (!made) fail(line);
    return made;
}

// For C-API calls that return -1 on failure.
inline int must_ok(int status, int line)
{
    if (status < 0) fail(line);
    return status;
}

}  // namespace estimator
