// The lock of one accumulator object (Welch or WelchMatrix), and the guard a
// call holds it with.
//
// Two threads may use one object at once: every call that reads or writes
// the object's sums and pending samples holds its lock, as the standard
// library's compressor objects do.  A call that finds the lock taken by
// another thread waits for it with the interpreter lock released (first a
// try without blocking, then a wait in laps of 10 ms that runs the signal
// handlers between laps, so that Ctrl-C is held up by a lap at most); on a
// free-threaded build the lock alone keeps the calls apart.
//
// The same thread meets its own lock only when Python code that a call runs
// (a conversion of an input, a signal handler that a feed runs) calls back
// into the object: a call that writes (feed, __setstate__) is then refused with
// RuntimeError, and one that only reads runs without the lock, since the
// running call writes only at its end.
//
// fork(): the child has only the thread that forked, so a lock that another
// thread held (or was taking or letting go) at the fork would be held for
// ever there.  Every lock is listed while its object lives, and the fork
// handlers (pool.cpp) mark each one that the forking thread does not
// hold; the first call in the child that takes a marked lock takes it if it
// is free, and else gives the object a new lock.  The object is then as it
// was before the other thread's call, which would have written it only at
// its end (and writes with the interpreter lock held, or attached on a
// free-threaded build, where fork() stops every attached thread first).
// Marking needs no memory and no lock of the interpreter's (the handler
// runs inside fork()); the new lock is made later, where the interpreter
// has mended its own state (PyOS_AfterFork_Child: on 3.15 a PyThread lock
// is a PyMutex, whose waiters the interpreter forgets only there).
#pragma once

#include "common/error.hpp"

#include <atomic>

#include <pythread.h>

namespace welch {

struct ObjectLock {
    ObjectLock() noexcept;  // listed from here on (the lock itself is made by its object)
    ~ObjectLock();
    ObjectLock(const ObjectLock&) = delete;
    ObjectLock& operator=(const ObjectLock&) = delete;

    std::atomic<PyThread_type_lock> lock{nullptr};  // from PyThread_allocate_lock
    std::atomic<unsigned long> owner{0};            // the thread holding it, 0 when none
    const char* held_by = nullptr;                  // the method holding it, while held
    // Set in the child of a fork where a thread that the child has not may
    // hold `lock`; cleared by the call that next takes it.
    std::atomic<bool> forked{false};
    ObjectLock* before = nullptr;  // the list of live locks
    ObjectLock* after = nullptr;
};

// Holds `lock` from its making to its end; throws Failure (RuntimeError on
// a write re-entered from the same thread, or what a signal handler raised
// while waiting; MemoryError where the child of a fork cannot make a new
// lock).  `method` names the call in messages ("Welch.feed").
class Held {
public:
    enum Access { Reads, Writes };
    Held(ObjectLock& lock, const char* method, Access access);
    ~Held();
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

private:
    ObjectLock* held_ = nullptr;  // null where the same thread already held it
    PyThread_type_lock taken_ = nullptr;
};

// The list of locks around fork(), from the fork handlers (pool.cpp):
// held across the fork, let go in the parent, and in the child let go once
// every lock but the forking thread's own is marked.
void hold_object_locks() noexcept;
void let_go_object_locks() noexcept;
void mark_object_locks_in_child() noexcept;

}  // namespace welch
