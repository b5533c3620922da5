// Taking an accumulator object's lock (Welch or WelchMatrix): without blocking where it is free, else
// waiting with the interpreter lock released; and the list of live locks
// that the fork handlers mark in the child.
#include "object_lock.hpp"

#include "pool.hpp"
#include "locks.hpp"

namespace welch {

using common::fail;
using common::refuse;

namespace {

// The longest a wait lasts before the signal handlers run.
constexpr PY_TIMEOUT_T kLapMicroseconds = 10000;

Mutex listing;  // guards the list and renewing a marked lock
ObjectLock* first = nullptr;

// In the child of a fork, a marked lock taken for the caller: the one it
// has if that is free, else a new one (the old is left as it is: a thread
// that this process has not holds it, and freeing a held lock is not safe
// with every build's locks).  False where another thread of the child
// renewed it first and holds it now.
bool take_marked(ObjectLock& lock)
{
    Lock listed(listing);
    PyThread_type_lock current = lock.lock.load(std::memory_order_relaxed);
    if (!lock.forked.load(std::memory_order_relaxed)) return PyThread_acquire_lock(current, NOWAIT_LOCK);
    if (!PyThread_acquire_lock(current, NOWAIT_LOCK)) {
        PyThread_type_lock fresh = PyThread_allocate_lock();
        if (!fresh) {
            PyErr_NoMemory();
            fail();
        }
        PyThread_acquire_lock(fresh, NOWAIT_LOCK);  // no other thread has seen it
        lock.lock.store(fresh, std::memory_order_relaxed);
    }
    lock.forked.store(false, std::memory_order_release);
    return true;
}

// A try without blocking; false where the lock is taken.
bool take_now(ObjectLock& lock)
{
    if (lock.forked.load(std::memory_order_acquire)) return take_marked(lock);
    return PyThread_acquire_lock(lock.lock.load(std::memory_order_acquire), NOWAIT_LOCK);
}

}  // namespace

ObjectLock::ObjectLock() noexcept
{
    watch_forks();
    Lock listed(listing);
    after = first;
    if (first) first->before = this;
    first = this;
}

ObjectLock::~ObjectLock()
{
    Lock listed(listing);
    if (before)
        before->after = after;
    else
        first = after;
    if (after) after->before = before;
}

void hold_object_locks() noexcept
{
    listing.lock();
}

void let_go_object_locks() noexcept
{
    listing.unlock();
}

void mark_object_locks_in_child() noexcept
{
    // The forking thread goes on with what it held; nothing else holds a lock.
    const unsigned long me = PyThread_get_thread_ident();
    for (ObjectLock* lock = first; lock; lock = lock->after) {
        if (lock->owner.load(std::memory_order_relaxed) == me) continue;
        lock->owner.store(0, std::memory_order_relaxed);
        lock->held_by = nullptr;
        lock->forked.store(true, std::memory_order_relaxed);
    }
    listing.unlock();
}

Held::Held(ObjectLock& lock, const char* method, Access access)
{
    const unsigned long me = PyThread_get_thread_ident();
    if (lock.owner.load(std::memory_order_acquire) == me) {
        if (access == Writes)
            refuse(PyExc_RuntimeError, "%s: re-entered from the same thread while it runs %s on the object", method,
                   lock.held_by);
        return;
    }
    if (!take_now(lock)) {
        for (;;) {
            PyThread_type_lock waited = lock.lock.load(std::memory_order_acquire);
            PyLockStatus status;
            Py_BEGIN_ALLOW_THREADS status = PyThread_acquire_lock_timed(waited, kLapMicroseconds, 1);
            Py_END_ALLOW_THREADS if (status == PY_LOCK_ACQUIRED) break;
            if (PyErr_CheckSignals() < 0) fail();
            // A handler that forked left this thread alone in a child.
            if (lock.forked.load(std::memory_order_acquire) && take_marked(lock)) break;
        }
    }
    // An exchange, not a store: it reads what the last holder's release
    // wrote, so what that holder did is ordered before what this one does
    // in the modules' own atomics too, and not only inside the
    // interpreter's lock (which a race detector of the modules cannot see).
    lock.owner.exchange(me, std::memory_order_acq_rel);
    lock.held_by = method;
    held_ = &lock;
    taken_ = lock.lock.load(std::memory_order_relaxed);
}

Held::~Held()
{
    if (!held_) return;
    held_->held_by = nullptr;
    held_->owner.store(0, std::memory_order_release);
    PyThread_release_lock(taken_);
}

}  // namespace welch
