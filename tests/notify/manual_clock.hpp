#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "notify/debounce_clock.hpp"

namespace lorvane::test {

// A debounce clock that moves only when the test advances it. Its waits first look at
// the descriptors without blocking; finding none ready and the deadline not reached, the
// debouncer counts as settled: it has taken in every event the kernel had queued (a write
// has queued its event by the time it returns) and delivered everything due.
class ManualClock final : public notify::DebounceClock {
  public:
    ManualClock() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~ManualClock() override { ::close(wake_fd_); }

    time_point now() override {
        std::lock_guard lock(mutex_);
        return now_;
    }

    int wait(std::span<pollfd> fds, time_point deadline) override {
        std::vector<pollfd> all(fds.begin(), fds.end());
        all.push_back({wake_fd_, POLLIN, 0});
        for (;;) {
            // The requests made before this look are answered by it.
            const std::uint64_t asked = [&] {
                std::lock_guard lock(mutex_);
                return requested_;
            }();
            if (const int ready = ::poll(fds.data(), fds.size(), 0); ready != 0) {
                return ready;
            }
            {
                std::lock_guard lock(mutex_);
                if (now_ >= deadline) {
                    return 0;
                }
                settled_ = std::max(settled_, asked);
                changed_.notify_all();
            }
            ::poll(all.data(), all.size(), -1);
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t drained = ::read(wake_fd_, &count, sizeof count);
        }
    }

    // Moves the time on and waits until the debouncer has settled at the new time.
    void advance(std::chrono::milliseconds by) {
        {
            std::lock_guard lock(mutex_);
            now_ += by;
        }
        settle();
    }

    // Waits until the debouncer has settled after this call: what was written before it
    // has been seen, and what is due has been delivered.
    void settle() {
        std::unique_lock lock(mutex_);
        const std::uint64_t request = ++requested_;
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wake_fd_, &one, sizeof one);
        changed_.wait(lock, [&] { return settled_ >= request; });
    }

  private:
    const int wake_fd_;
    std::mutex mutex_;
    std::condition_variable changed_;
    time_point now_{};
    std::uint64_t requested_ = 0;
    std::uint64_t settled_ = 0;
};

}  // namespace lorvane::test
