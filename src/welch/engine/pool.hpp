// Handing the parts of one job to the process-wide pool (pool.cpp).
#pragma once

#include <Python.h>


namespace welch {

// The most threads that one call shares its work between.
constexpr int kMostThreads = 1024;

// Runs job(i) for each i below `parts`, the first on the calling thread and
// the others on the threads of a process-wide pool, and returns when all are
// done.  The parts share one pile of work, each taking from it until none is
// left: a part whose thread has not started by the time job(0) returns is
// not run at all.  Where the pool is in use by another call, or cannot grow,
// the calling thread runs job(0) alone (it takes all the work).  The job
// throws nothing, but its part on the calling thread may take the
// interpreter lock back and so end in a forced unwind (a thread that the
// interpreter ends during finalisation): then `stop` is called and the
// pool's parts that started are waited for before the unwind goes on, since
// they use what the caller's frames hold.  Returns false only in the child
// of a fork that the calling thread made while the pool ran the job (from a
// signal handler that its part ran): the job was stopped there, and the
// parts that the pool's threads had taken never end (the child has not
// those threads), so its results are incomplete.
struct Job {
    void (*run)(const void* context, int part);
    void (*stop)(const void* context) noexcept;
    const void* context;
    void operator()(int part) const { run(context, part); }
};
bool run_parts(int parts, const Job& job);

// Registers the fork handlers of the pool and of the objects' locks, once
// in the process (pool.cpp); false where they cannot be.
bool watch_forks() noexcept;

}  // namespace welch
