// Threads, locks and conditions for the pool (pool.cpp).
//
// The module's wheels must load with the C and C++ runtimes of old systems,
// so it takes neither the C++ library's threads, mutexes and condition
// variables (their code calls runtime functions newer than those systems')
// nor the POSIX calls that the C library gave new versions when it took the
// threads library in (pthread_create, pthread_mutex_trylock, pthread_once,
// pthread_key_*).  Threads are started by the interpreter, detached
// (PyThread_start_new_thread, which needs no lock of the interpreter); a
// Mutex and a Condition are a POSIX mutex and condition variable, whose
// lock, unlock, wait and signal keep their first versions.
#pragma once

#include <Python.h>

#include <pthread.h>

namespace welch {

// Statically initialised: a Mutex with static storage is ready before any
// code runs.  Never destroyed, as it may be in use until the process ends.
class Mutex {
public:
    constexpr Mutex() noexcept = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() noexcept { pthread_mutex_lock(&mutex_); }
    void unlock() noexcept { pthread_mutex_unlock(&mutex_); }

private:
    friend class Condition;
    pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
};

// Holds a Mutex from its making on, unless unlocked meanwhile.
class Lock {
public:
    explicit Lock(Mutex& mutex) noexcept : mutex_(mutex) { mutex_.lock(); }
    ~Lock()
    {
        if (held_) mutex_.unlock();
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    void lock() noexcept
    {
        mutex_.lock();
        held_ = true;
    }
    void unlock() noexcept
    {
        mutex_.unlock();
        held_ = false;
    }

private:
    friend class Condition;
    Mutex& mutex_;
    bool held_ = true;
};

class Condition {
public:
    Condition() noexcept = default;
    ~Condition() { pthread_cond_destroy(&condition_); }
    Condition(const Condition&) = delete;
    Condition& operator=(const Condition&) = delete;

    // With `lock` held: waits, letting it go meanwhile, until ready().
    template <class Ready>
    void wait(Lock& lock, const Ready& ready) noexcept
    {
        while (!ready()) pthread_cond_wait(&condition_, &lock.mutex_.mutex_);
    }
    // Wakes one thread waiting.
    void signal() noexcept { pthread_cond_signal(&condition_); }

private:
    pthread_cond_t condition_ = PTHREAD_COND_INITIALIZER;
};

// Runs run(context) on a new thread, detached; false where no thread can be
// made now.
inline bool start_thread(void (*run)(void*), void* context) noexcept
{
    return PyThread_start_new_thread(run, context) != PYTHREAD_INVALID_THREAD_ID;
}

}  // namespace welch
