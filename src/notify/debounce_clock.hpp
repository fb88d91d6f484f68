#pragma once

#include <poll.h>

#include <chrono>
#include <memory>
#include <span>

// The time the debouncer keeps and the waits it makes. The program runs it on the steady
// clock; a test hands it a clock of its own that moves only when told, so a quiet time
// passes when the test says so, however the machine schedules the threads.
namespace lorvane::notify {

class DebounceClock {
  public:
    using time_point = std::chrono::steady_clock::time_point;

    virtual ~DebounceClock() = default;

    virtual time_point now() = 0;

    // Waits until one of `fds` is readable or the clock reaches `deadline`, as poll does:
    // the number of ready descriptors, 0 when the deadline came first, -1 with errno.
    virtual int wait(std::span<pollfd> fds, time_point deadline) = 0;
};

// The steady clock and poll.
std::shared_ptr<DebounceClock> steady_debounce_clock();

}  // namespace lorvane::notify
