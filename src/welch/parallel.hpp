// Sharing one loop between threads while the interpreter lock is released.
#pragma once

#include <Python.h>


namespace welch {

// The lock is released for the lifetime of the object; nothing inside may
// touch a Python object.
class Unlocked {
public:
    Unlocked() noexcept : state_(PyEval_SaveThread()) {}
    ~Unlocked() { PyEval_RestoreThread(state_); }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

private:
    PyThreadState* state_;
};

// Runs job(0) ... job(parts - 1), part 0 on the calling thread and the
// others on the threads of a process-wide pool, and returns when all are
// done.  Where the pool is in use by another call, or cannot grow, the
// calling thread runs the parts itself.  The job must not throw.
struct Job {
    void (*run)(const void* context, int part);
    const void* context;
    void operator()(int part) const noexcept { run(context, part); }
};
void run_parts(int parts, const Job& job) noexcept;

// Calls work(begin, end) over consecutive parts of [0, n) on up to `threads`
// threads; each part holds at least `least` items.
template <class Work>
void parallel(int threads, Py_ssize_t n, Py_ssize_t least, const Work& work) noexcept
{
    Py_ssize_t parts = least > 0 ? n / least : n;
    if (parts > threads) parts = threads;
    if (parts <= 1) {
        work(Py_ssize_t(0), n);
        return;
    }
    auto bound = [n, parts](Py_ssize_t i) { return n / parts * i + (i < n % parts ? i : n % parts); };
    auto part = [&](int i) { work(bound(i), bound(i + 1)); };
    using Part = decltype(part);
    run_parts(static_cast<int>(parts),
              Job{[](const void* c, int i) { (*static_cast<const Part*>(c))(i); }, &part});
}

}  // namespace welch
