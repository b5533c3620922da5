// Taking a Welch object's lock: without blocking where it is free, else
// waiting with the interpreter lock released.
#include "object_lock.hpp"

namespace welch {

namespace {

// The longest a wait lasts before the signal handlers run.
constexpr PY_TIMEOUT_T kLapMicroseconds = 10000;

}  // namespace

Held::Held(ObjectLock& lock, const char* method, Access access)
{
    const unsigned long me = PyThread_get_thread_ident();
    if (lock.owner.load(std::memory_order_acquire) == me) {
        if (access == Writes)
            refuse(PyExc_RuntimeError, "%s: re-entered from the same thread while it runs %s on the object",
                   method, lock.held_by);
        return;
    }
    if (!PyThread_acquire_lock(lock.lock, NOWAIT_LOCK)) {
        for (;;) {
            PyLockStatus status;
            Py_BEGIN_ALLOW_THREADS
            status = PyThread_acquire_lock_timed(lock.lock, kLapMicroseconds, 1);
            Py_END_ALLOW_THREADS
            if (status == PY_LOCK_ACQUIRED) break;
            if (PyErr_CheckSignals() < 0) fail();
        }
    }
    // An exchange, not a store: it reads what the last holder's release
    // wrote, so what that holder did is ordered before what this one does
    // in the modules' own atomics too, and not only inside the
    // interpreter's lock (which a race detector of the modules cannot see).
    lock.owner.exchange(me, std::memory_order_acq_rel);
    lock.held_by = method;
    held_ = &lock;
}

Held::~Held()
{
    if (!held_) return;
    held_->held_by = nullptr;
    held_->owner.store(0, std::memory_order_release);
    PyThread_release_lock(held_->lock);
}

}  // namespace welch
