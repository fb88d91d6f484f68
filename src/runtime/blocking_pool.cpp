/*
 * Runs queued jobs on a fixed set of threads that share one queue, one mutex and one stop flag. A
 * job goes in at the back under the lock, one sleeping worker is woken, and it takes the front job
 * and runs it.
 */
#include "runtime/blocking_pool.hpp"

#include <algorithm>

namespace lorvane::runtime {

BlockingPool::BlockingPool(std::size_t threads) {
    threads = std::max<std::size_t>(threads, 1);
    workers_.reserve(threads);
    try {
        for (std::size_t i = 0; i < threads; ++i) {
            workers_.emplace_back([this] { run(); });
        }
    } catch (...) {
        {
            // Workers already started must be stopped and joined before the exception leaves,
            // since destroying a joinable std::thread ends the program.
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        ready_.notify_all();
        for (auto& worker : workers_) {
            worker.join();
        }
        throw;
    }
}

BlockingPool::~BlockingPool() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex, so a worker about to sleep cannot miss the change.
        stopping_ = true;
    }
    ready_.notify_all();
    for (auto& worker : workers_) {
        worker.join();
    }
}

void BlockingPool::enqueue(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
}

void BlockingPool::run() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            // Queued work still runs at shutdown so that no waiter is left hanging.
            if (jobs_.empty()) {
                return;
            }
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // Runs outside the lock, so other workers can take jobs meanwhile.
        job();
    }
}

namespace {

std::mutex g_pool_mutex;
std::unique_ptr<BlockingPool> g_pool;

}  // namespace

void start_blocking_pool() {
    std::lock_guard lock(g_pool_mutex);
    if (!g_pool) {
        // hardware_concurrency may report 0; the constructor raises that to one.
        g_pool = std::make_unique<BlockingPool>(std::thread::hardware_concurrency());
    }
}

BlockingPool& blocking_pool() {
    start_blocking_pool();
    return *g_pool;
}

}  // namespace lorvane::runtime
