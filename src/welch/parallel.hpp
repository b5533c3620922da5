// Sharing one loop between threads while the interpreter lock is released.
#pragma once

#include <Python.h>

#include <system_error>
#include <thread>
#include <vector>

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

// Calls work(begin, end) over consecutive parts of [0, n) on up to `threads`
// threads, the calling one included, and returns when all are done.  Parts
// hold at least `least` items.  A thread that cannot be started leaves its
// part to the calling thread.  `work` must not throw.
template <class Work>
void parallel(int threads, Py_ssize_t n, Py_ssize_t least, const Work& work) noexcept
{
    Py_ssize_t parts = least > 0 ? n / least : n;
    if (parts > threads) parts = threads;
    if (parts <= 1) {
        work(Py_ssize_t(0), n);
        return;
    }
    std::vector<std::thread> started;
    std::vector<Py_ssize_t> left;
    try {
        started.reserve(static_cast<size_t>(parts - 1));
        left.reserve(static_cast<size_t>(parts - 1));
    } catch (...) {
        work(Py_ssize_t(0), n);
        return;
    }
    auto bound = [n, parts](Py_ssize_t i) { return n / parts * i + (i < n % parts ? i : n % parts); };
    for (Py_ssize_t i = 1; i < parts; ++i) {
        Py_ssize_t begin = bound(i), end = bound(i + 1);
        try {
            started.emplace_back([&work, begin, end] { work(begin, end); });
        } catch (const std::system_error&) {
            left.push_back(i);
        }
    }
    work(Py_ssize_t(0), bound(1));
    for (Py_ssize_t i : left) work(bound(i), bound(i + 1));
    for (std::thread& t : started) t.join();
}

}  // namespace welch
