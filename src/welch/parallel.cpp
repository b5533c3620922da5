// The process-wide thread pool of the module's own loops.
//
// Its threads wait for a job, run their part and report back; they never
// touch a Python object.  The pool is made on first use and never freed:
// its threads wait until the process ends.  One job runs at a time; a call
// that finds the pool busy runs its parts itself.  After fork() the child
// has none of the threads, so it starts a new pool (the old one is left).
#include "parallel.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <pthread.h>

namespace welch {

namespace {

class Pool {
public:
    // Runs parts 1 ... parts - 1 on the pool; false if it cannot now.
    bool start(int parts, const Job* job) noexcept
    {
        std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock() || job_ != nullptr) return false;
        try {
            // A worker is listed only once its thread runs, and listing it
            // cannot fail then (the room is reserved first).
            workers_.reserve(static_cast<size_t>(parts - 1));
            while (static_cast<int>(workers_.size()) < parts - 1) {
                std::unique_ptr<Worker> worker(new Worker);
                Worker* served = worker.get();
                int index = static_cast<int>(workers_.size()) + 1;
                std::thread([this, served, index] { serve(served, index); }).detach();
                workers_.push_back(std::move(worker));
            }
        } catch (...) {
            return false;
        }
        job_ = job;
        waiting_ = parts - 1;
        // Only the threads that have a part are woken.
        for (int i = 0; i < parts - 1; ++i) workers_[static_cast<size_t>(i)]->go = true;
        lock.unlock();
        for (int i = 0; i < parts - 1; ++i) workers_[static_cast<size_t>(i)]->wake.notify_one();
        return true;
    }

    void finish() noexcept
    {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [this] { return waiting_ == 0; });
        job_ = nullptr;
    }

private:
    struct Worker {
        std::condition_variable wake;
        bool go = false;
    };

    void serve(Worker* worker, int index) noexcept
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            worker->wake.wait(lock, [worker] { return worker->go; });
            worker->go = false;
            const Job* job = job_;
            lock.unlock();
            (*job)(index);
            lock.lock();
            if (--waiting_ == 0) done_.notify_one();
        }
    }

    std::mutex mutex_;
    std::condition_variable done_;
    std::vector<std::unique_ptr<Worker>> workers_;  // worker i serves part i + 1
    const Job* job_ = nullptr;
    int waiting_ = 0;
};

Pool* pool = nullptr;
std::once_flag registered;

void forget_pool_in_child() { pool = nullptr; }

}  // namespace

void run_parts(int parts, const Job& part) noexcept
{
    bool pooled = false;
    try {
        std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, forget_pool_in_child); });
        static std::mutex making;
        {
            std::lock_guard<std::mutex> lock(making);
            if (!pool) pool = new Pool;
        }
        pooled = pool->start(parts, &part);
    } catch (...) {
        pooled = false;
    }
    if (!pooled) {
        for (int i = 0; i < parts; ++i) part(i);
        return;
    }
    part(0);
    pool->finish();
}

}  // namespace welch
