// Handing the parts of one job to the process-wide pool (parallel.cpp).
#pragma once

#include <Python.h>


namespace welch {

// The most threads that one call shares its work between.
constexpr int kMostThreads = 1024;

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

}  // namespace welch
