// The passages and the atexit hook that closes them.
//
// The count of running passages and the closed flag are sequentially
// consistent: a passage counts itself before it reads the flag, the hook
// sets the flag before it reads the count, so one of the two always sees
// the other.
#include "shutdown.hpp"

#include "estimator/compat.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <pthread.h>

namespace welch {

namespace {

std::atomic<bool> closed{false};
std::atomic<int> running{0};  // passages begun and not ended
bool registered = false;  // under the lock
thread_local int depth = 0;  // passages this thread is in
thread_local int own = 0;    // passages begun on this thread and not ended

// A forked child has only the forking thread: the others' passages are not
// running there.
void count_own_passages_in_child() { running = own; }

PyObject* close_passages(PyObject*, PyObject*) noexcept
{
    closed = true;
    while (running.load() > 0) {
        Py_BEGIN_ALLOW_THREADS
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        Py_END_ALLOW_THREADS
    }
    // The exiting thread itself may still call: its calls are never ended.
    ++depth;
    Py_RETURN_NONE;
}

PyMethodDef close_passages_def = {
    "_close_passages", close_passages, METH_NOARGS,
    "Run at exit: waits for the module's running calls and holds back those of other threads."};

[[noreturn]] void wait_for_exit() noexcept
{
    PyEval_SaveThread();
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

Passage::Passage() noexcept
{
    ++running;
    if (closed.load() && depth == 0) {
        --running;
        wait_for_exit();
    }
    ++depth;
    ++own;
}

Passage::~Passage()
{
    --own;
    --depth;
    --running;
}

void register_exit_hook()
{
    const std::int64_t id = estimator::compat::interpreter_id();
    if (id < 0) fail();
    if (id != 0 || registered) return;
    Ref hook = must(PyCFunction_New(&close_passages_def, nullptr));
    Ref atexit = must(PyImport_ImportModule("atexit"));
    if (pthread_atfork(nullptr, nullptr, count_own_passages_in_child) != 0) return;  // no hook then
    Ref done = must(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
    registered = true;
}

}  // namespace welch
