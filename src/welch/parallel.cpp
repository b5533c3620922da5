// The process-wide thread pool of the module's own loops.
//
// Its threads wait for a job, run their part and report back; they never
// touch a Python object.  The pool is made on first use and never freed:
// its threads wait until the process ends.  One job runs at a time; a call
// that finds the pool busy runs its parts itself.  After fork() the child
// has none of the threads, so it starts a new pool (the old one is left).
#include "parallel.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <pthread.h>

namespace welch {

namespace {

class Pool {
public:
    // Runs parts 1 ... parts - 1 on the pool; false if it cannot now.
    bool start(int parts, const Job* part) noexcept
    {
        std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock() || job_ != nullptr) return false;
        try {
            while (static_cast<int>(threads_.size()) < parts - 1) {
                int index = static_cast<int>(threads_.size()) + 1;
                threads_.emplace_back([this, index] { serve(index); });
                threads_.back().detach();
            }
        } catch (...) {
            return false;
        }
        job_ = part;
        parts_ = parts;
        waiting_ = parts - 1;
        ++generation_;
        lock.unlock();
        wake_.notify_all();
        return true;
    }

    void finish() noexcept
    {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [this] { return waiting_ == 0; });
        job_ = nullptr;
    }

private:
    void serve(int index) noexcept
    {
        unsigned long seen = 0;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return generation_ != seen; });
            seen = generation_;
            if (index >= parts_) continue;
            const Job* part = job_;
            lock.unlock();
            (*part)(index);
            lock.lock();
            if (--waiting_ == 0) done_.notify_one();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::vector<std::thread> threads_;
    const Job* job_ = nullptr;
    int parts_ = 0;
    int waiting_ = 0;
    unsigned long generation_ = 0;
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
