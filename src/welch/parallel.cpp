// The process-wide thread pool of the module's own loops.
//
// Its threads wait for a job, run their part and report back; they never
// touch a Python object.  The pool is made on first use and never freed:
// its threads wait until the process ends.  One job runs at a time; a call
// that finds the pool busy (a job set), or cannot start the threads it
// needs, runs its parts itself.  The pool's mutex is never held while a part
// runs.
// After fork() the child has none of the threads, so it starts a new pool
// (the old one is left).
#include "parallel.hpp"

#include "threads.hpp"

#include <new>

#include <pthread.h>

namespace welch {

namespace {

class Pool {
public:
    // Runs every part but the first on the pool; false if it cannot now.
    bool start(int parts, const Job* job) noexcept
    {
        Lock lock(mutex_);
        if (job_ != nullptr || parts - 1 > kMostThreads) return false;
        // A worker is listed only once its thread runs.
        while (started_ < parts - 1) {
            Worker* worker = new (std::nothrow) Worker(*this, started_ + 1);
            if (!worker) return false;
            if (!start_thread(serve, worker)) {
                delete worker;
                return false;
            }
            workers_[started_++] = worker;
        }
        job_ = job;
        waiting_ = parts - 1;
        // Only the threads that have a part are woken.
        for (int i = 0; i < parts - 1; ++i) workers_[i]->go = true;
        lock.unlock();
        for (int i = 0; i < parts - 1; ++i) workers_[i]->wake.signal();
        return true;
    }

    void finish() noexcept
    {
        Lock lock(mutex_);
        done_.wait(lock, [this] { return waiting_ == 0; });
        job_ = nullptr;
    }

private:
    struct Worker {
        Worker(Pool& p, int i) noexcept : pool(p), index(i) {}
        Pool& pool;
        const int index;  // the part it runs
        Condition wake;
        bool go = false;
    };

    // The body of a worker's thread, which never ends.
    static void serve(void* context) noexcept
    {
        Worker* worker = static_cast<Worker*>(context);
        Pool& pool = worker->pool;
        Lock lock(pool.mutex_);
        for (;;) {
            worker->wake.wait(lock, [worker] { return worker->go; });
            worker->go = false;
            const Job* job = pool.job_;
            lock.unlock();
            (*job)(worker->index);
            lock.lock();
            if (--pool.waiting_ == 0) pool.done_.signal();
        }
    }

    Mutex mutex_;
    Condition done_;
    Worker* workers_[kMostThreads] = {};  // worker i serves part i + 1
    int started_ = 0;                     // workers whose threads run
    const Job* job_ = nullptr;            // set while a job runs: the pool is busy
    int waiting_ = 0;
};

Mutex making;  // guards pool
Pool* pool = nullptr;

void forget_pool_in_child() { pool = nullptr; }

}  // namespace

void run_parts(int parts, const Job& part) noexcept
{
    // Once, before the first pool is made; without it, no pool.
    static const bool registered = pthread_atfork(nullptr, nullptr, forget_pool_in_child) == 0;
    Pool* pooled = nullptr;
    if (registered) {
        Lock lock(making);
        if (!pool) pool = new (std::nothrow) Pool;
        pooled = pool;
    }
    if (!pooled || !pooled->start(parts, &part)) {
        for (int i = 0; i < parts; ++i) part(i);
        return;
    }
    part(0);
    pooled->finish();
}

}  // namespace welch
