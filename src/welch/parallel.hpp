// Sharing one loop between threads while the interpreter lock is released.
#pragma once

#include <Python.h>


namespace welch {

// The most threads that one call shares its work between.
constexpr int kMostThreads = 1024;

// The lock is released for the lifetime of the object; nothing inside may
// touch a Python object.  Taking the lock back can end the thread during
// finalisation (a forced unwind, estimator/error.hpp): the destructor is
// not noexcept.
class Unlocked {
public:
    Unlocked() noexcept : state_(PyEval_SaveThread()) {}
    ~Unlocked() noexcept(false) { PyEval_RestoreThread(state_); }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

private:
    PyThreadState* state_;
};

// Runs job(i) for each i below `parts`, the first on the calling thread and
// the others on the threads of a process-wide pool, and returns when all are
// done.  Where the pool is in use by another call, or cannot grow, the
// calling thread runs the parts itself.  The job must not throw.
struct Job {
    void (*run)(const void* context, int part);
    const void* context;
    void operator()(int part) const noexcept { run(context, part); }
};
void run_parts(int parts, const Job& job) noexcept;

// How many parts of at least `least` items [0, n) makes, on up to `threads`.
inline int part_count(int threads, Py_ssize_t n, Py_ssize_t least) noexcept
{
    Py_ssize_t parts = least > 0 ? n / least : n;
    if (parts > threads) parts = threads;
    return parts < 1 ? 1 : static_cast<int>(parts);
}

// Calls work(part, begin, end) over `parts` consecutive parts of [0, n),
// each on its own thread.
template <class Work>
void parallel(int parts, Py_ssize_t n, const Work& work) noexcept
{
    if (parts <= 1) {
        work(0, Py_ssize_t(0), n);
        return;
    }
    auto bound = [n, parts](Py_ssize_t i) { return n / parts * i + (i < n % parts ? i : n % parts); };
    auto part = [&](int i) { work(i, bound(i), bound(i + 1)); };
    using Part = decltype(part);
    run_parts(parts, Job{[](const void* c, int i) { (*static_cast<const Part*>(c))(i); }, &part});
}

}  // namespace welch
