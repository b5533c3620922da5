// The lock of one Welch object, and the guard a call holds it with.
//
// Two threads may use one object at once: every call that reads or writes
// the object's sums and pending samples holds its lock, as the standard
// library's compressor objects do.  A call that finds the lock taken by
// another thread waits for it with the interpreter lock released (first a
// try without blocking, then a wait in laps of 10 ms that runs the signal
// handlers between laps, so that Ctrl-C is never held up); on a
// free-threaded build the lock alone keeps the calls apart.
//
// The same thread meets its own lock only when Python code that a call runs
// (a conversion of an input, a hook of the transform) calls back into the
// object: a call that writes (feed, __setstate__) is then refused with
// RuntimeError, and one that only reads runs without the lock, since the
// running call writes only at its end.
#pragma once

#include "module.hpp"

#include <atomic>

#include <pythread.h>

namespace welch {

struct ObjectLock {
    PyThread_type_lock lock = nullptr;      // from PyThread_allocate_lock
    std::atomic<unsigned long> owner{0};    // the thread holding it, 0 when none
    const char* held_by = nullptr;          // the method holding it, while held
};

// Holds `lock` from its making to its end; throws Failure (RuntimeError on
// a write re-entered from the same thread, or what a signal handler raised
// while waiting).  `method` names the call in messages ("Welch.feed").
class Held {
public:
    enum Access { Reads, Writes };
    Held(ObjectLock& lock, const char* method, Access access);
    ~Held();
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

private:
    ObjectLock* held_ = nullptr;  // null where the same thread already held it
};

}  // namespace welch
