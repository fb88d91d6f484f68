#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace lorvane::runtime {

// A fixed pool of threads for blocking work (model inference, file processing). Callers
// hand work over with `submit` and wait on the returned future, with a deadline where
// they need a time-out. A task's exception reaches the caller through its future.
class BlockingPool {
  public:
    // Starts `threads` workers (at least one). Throws std::system_error when a thread
    // cannot be started.
    explicit BlockingPool(std::size_t threads);
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    template <class F>
    auto submit(F&& work) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
        using R = std::invoke_result_t<std::decay_t<F>>;
        auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(work));
        std::future<R> result = task->get_future();
        enqueue([task] { (*task)(); });
        return result;
    }

    std::size_t size() const { return workers_.size(); }

  private:
    void enqueue(std::function<void()> job);
    void run();

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

// The process-wide pool. The process entry starts it with `start_blocking_pool`; code
// that runs without the entry (tests, tools) gets one sized to the machine on first use.
BlockingPool& blocking_pool();
// Starts the process-wide pool with one worker per processor; throws std::system_error
// when that fails. Does nothing when the pool is already running.
void start_blocking_pool();

}  // namespace lorvane::runtime
