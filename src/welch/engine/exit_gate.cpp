// The gate of calls into libraries that exit() tears down (exit_gate.hpp).
//
// A count of the calls inside and a flag that the exit handler sets, both
// sequentially consistent: a call counts itself and then reads the flag,
// the handler sets the flag and then reads the count, so either the
// handler waits for the call or the call sees the gate closed.
#include "exit_gate.hpp"

#include <atomic>
#include <cstdlib>

#include <pthread.h>
#include <time.h>
#include <unistd.h>

namespace welch {

namespace {

std::atomic<long> inside{0};
std::atomic<bool> closed{false};
// This thread's calls inside: exit() called from within a library call
// (a library that ends the process on an error) does not wait for itself.
thread_local long mine = 0;

// Run by exit() before the libraries' destructors.
void close_gate() noexcept
{
    closed.store(true);
    const timespec lap{0, 100000};
    while (inside.load() > mine) nanosleep(&lap, nullptr);
}

// The child of fork() has no thread but the one that forked.
void after_fork_in_child() noexcept
{
    inside.store(mine);
}

[[noreturn]] void stay() noexcept
{
    for (;;) pause();
}

bool registered() noexcept
{
    // Without the handler the gate stays open, as if there were none.
    static const bool done = atexit(close_gate) == 0 && pthread_atfork(nullptr, nullptr, after_fork_in_child) == 0;
    return done;
}

}  // namespace

LibraryCall::LibraryCall() noexcept
{
    if (!registered()) return;
    ++mine;
    inside.fetch_add(1);
    if (!closed.load()) return;
    inside.fetch_sub(1);
    --mine;
    stay();
}

LibraryCall::~LibraryCall()
{
    if (!registered()) return;
    inside.fetch_sub(1);
    --mine;
}

}  // namespace welch
