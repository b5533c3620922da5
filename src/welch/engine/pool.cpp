// The process-wide thread pool of the module's own loops.
//
// Its threads wait for a job, run their part and report back; they never
// touch a Python object.  The pool is made on first use and never freed:
// its threads wait until the process ends.  One job runs at a time; a call
// that finds the pool busy (a job set), or cannot start the threads it
// needs, runs its parts itself.  The pool's mutex is never held while a part
// runs.
// Its own memory (the pool and its workers) comes from PyMem_RawMalloc;
// each thread's stack, from the threads library that starts it.
//
// fork(): handlers registered once, before the first pool or object lock
// is made, hold the pool's locks and the list of object locks across the
// fork (prepare: `making`, then the pool's mutex, then the list; parent and
// child: let them go), so the child never inherits a lock that a thread
// which it does not have was holding; in the child they mark the objects'
// locks first (object_lock.hpp).  The child has none of the pool's threads,
// so it forgets the pool (its memory is left) and makes a new one when it
// first needs one.  Where the forking thread is itself running a job on the
// pool (a signal handler that ran at the poll of its part forked), the job
// is stopped and its end waits for no thread: its parts that ran on the
// pool will never end here, so run_parts says that the job was cut short.
#include "pool.hpp"

#include "object_lock.hpp"
#include "locks.hpp"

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
            void* memory = PyMem_RawMalloc(sizeof(Worker));
            if (!memory) return false;
            Worker* worker = new (memory) Worker(*this, started_ + 1);
            if (!start_thread(serve, worker)) {
                worker->~Worker();
                PyMem_RawFree(memory);
                return false;
            }
            workers_[started_++] = worker;
        }
        job_ = job;
        caller_ = PyThread_get_thread_ident();
        waiting_ = parts - 1;
        // Only the threads that have a part are woken.
        for (int i = 0; i < parts - 1; ++i) workers_[i]->go = true;
        lock.unlock();
        for (int i = 0; i < parts - 1; ++i) workers_[i]->wake.signal();
        return true;
    }

    // Once the calling thread's part has returned: the parts whose threads
    // have not woken yet are taken back (they would find no work left, and
    // waking an idle core can take milliseconds), the others waited for, so
    // that a short feed does not wait for threads that would do nothing.
    void finish() noexcept
    {
        Lock lock(mutex_);
        // Only this job's workers can still have `go` set.
        for (int i = 0; i < started_; ++i) {
            if (!workers_[i]->go) continue;
            workers_[i]->go = false;
            --waiting_;
        }
        done_.wait(lock, [this] { return waiting_ == 0; });
        job_ = nullptr;
    }

    // Around fork(): see the top of the file.
    void hold() noexcept { mutex_.lock(); }
    void let_go() noexcept { mutex_.unlock(); }

    // In the child, with the mutex held: no worker runs here, so none is
    // waited for; a job of the forking thread's own is stopped.
    void forget_threads() noexcept
    {
        for (int i = 0; i < started_; ++i) workers_[i]->go = false;
        waiting_ = 0;
        if (job_ && caller_ == PyThread_get_thread_ident()) {
            job_->stop(job_->context);
            cut_short_ = true;
        }
    }

    // Whether the calling thread's job was cut short by a fork (read by the
    // job's own thread, in the child, which alone wrote it).
    bool cut_short() const noexcept { return cut_short_; }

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
    unsigned long caller_ = 0;            // the thread that runs the job's first part
    int waiting_ = 0;
    bool cut_short_ = false;
};

Mutex making;  // guards pool
Pool* pool = nullptr;

void before_fork() noexcept
{
    making.lock();
    if (pool) pool->hold();
    hold_object_locks();
}

void after_fork_in_parent() noexcept
{
    let_go_object_locks();
    if (pool) pool->let_go();
    making.unlock();
}

void after_fork_in_child() noexcept
{
    mark_object_locks_in_child();
    if (pool) {
        pool->forget_threads();
        pool->let_go();
    }
    pool = nullptr;
    making.unlock();
}

Pool* new_pool() noexcept
{
    void* memory = PyMem_RawMalloc(sizeof(Pool));
    return memory ? new (memory) Pool : nullptr;
}

}  // namespace

bool watch_forks() noexcept
{
    static const bool registered = pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;
    return registered;
}

// AddressSanitizer builds only: the stack below the calling frame, which a
// forced unwind has left, is unpoisoned.
#if defined(__SANITIZE_ADDRESS__)
#define WELCH_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define WELCH_ASAN 1
#endif
#endif
#ifdef WELCH_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

// A forced unwind (pthread_exit, which the interpreter calls up to 3.13)
// leaves the frames below the cleanup that it runs without running their
// epilogues, which would have unpoisoned their stack's redzones; the
// sanitizer learns of longjmp and of a C++ throw, but not of this unwind,
// and whatever the cleanup calls then reuses that stack, still poisoned, as
// if it overflowed the skipped frames' variables.  So the cleanup first
// unpoisons the stack below its own frame, as the sanitizer does on a
// throw.  (Not by __asan_handle_no_return: in GCC 12's runtime that calls
// the intercepted sigaltstack, whose check of its own variable on that same
// stack can report it.)
#ifdef WELCH_ASAN
__attribute__((noinline)) void forget_skipped_frames() noexcept
{
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return;
    void* lowest = nullptr;
    size_t size = 0;
    const bool known = pthread_attr_getstack(&attributes, &lowest, &size) == 0;
    pthread_attr_destroy(&attributes);
    char* const here = static_cast<char*>(__builtin_frame_address(0));
    char* const low = static_cast<char*>(lowest);
    if (known && low < here) __asan_unpoison_memory_region(low, static_cast<size_t>(here - low));
}
#else
inline void forget_skipped_frames() noexcept {}
#endif

}  // namespace

bool run_parts(int parts, const Job& part)
{
    if (parts <= 1) {
        part(0);
        return true;
    }
    // Before the first pool is made; without the handlers, no pool.
    Pool* pooled = nullptr;
    if (watch_forks()) {
        Lock lock(making);
        if (!pool) pool = new_pool();
        pooled = pool;
    }
    if (!pooled || !pooled->start(parts, &part)) {
        part(0);
        return true;
    }
    // The pool's parts are done before this frame is left, however it is.
    class Joined {
    public:
        Joined(Pool& pool, const Job& job) noexcept : pool_(pool), job_(job) {}
        ~Joined()
        {
            if (!done) {  // part(0) left in a forced unwind
                forget_skipped_frames();
                job_.stop(job_.context);
            }
            pool_.finish();
        }
        bool done = false;

    private:
        Pool& pool_;
        const Job& job_;
    } joined(*pooled, part);
    part(0);
    joined.done = true;
    return !pooled->cut_short();
}

}  // namespace welch
