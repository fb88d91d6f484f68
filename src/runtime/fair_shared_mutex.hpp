#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>

namespace lorvane::runtime {

// A reader-writer lock that grants access in arrival order: a writer that waits holds back
// every reader arriving after it, and readers queued together behind a writer enter together
// once it leaves. std::shared_mutex makes no such promise (glibc lets a late reader pass a
// waiting writer), so a steady stream of readers could hold off a rebuild forever.
//
// Meets SharedTimedLockable for the operations below, so std::unique_lock and std::shared_lock
// work with it. Not recursive: a thread that holds it must not take it again.
class FairSharedMutex {
  public:
    using Clock = std::chrono::steady_clock;

    FairSharedMutex() = default;
    FairSharedMutex(const FairSharedMutex&) = delete;
    FairSharedMutex& operator=(const FairSharedMutex&) = delete;

    void lock();
    bool try_lock();
    void unlock();

    void lock_shared();
    bool try_lock_shared();
    // Waits for shared access until the deadline; a waiter that gives up leaves the queue, so
    // the readers and writers behind it are not held up by it.
    bool try_lock_shared_until(Clock::time_point deadline);
    template <class Rep, class Period>
    bool try_lock_shared_for(const std::chrono::duration<Rep, Period>& timeout) {
        return try_lock_shared_until(Clock::now() + timeout);
    }
    void unlock_shared();

  private:
    struct Waiter {
        bool writer;
        bool granted = false;
    };

    bool wait_turn(std::unique_lock<std::mutex>& guard, bool writer,
                   const Clock::time_point* deadline);
    // Admits waiters from the front of the queue while the lock's state allows them in.
    void grant_front();

    std::mutex mutex_;
    std::condition_variable turn_;
    std::list<Waiter> queue_;
    std::size_t readers_ = 0;
    bool writer_ = false;
};

}  // namespace lorvane::runtime
