/*
 * Measures time on the steady clock and waits with poll, keeping no state of its own.
 */
#include "notify/debounce_clock.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>

namespace lorvane::notify {

namespace {

class SteadyClock final : public DebounceClock {
  public:
    time_point now() override { return std::chrono::steady_clock::now(); }

    int wait(std::span<pollfd> fds, time_point deadline) override {
        // Rounded up, so 0.3 ms left waits 1 ms instead of spinning on a zero timeout; clamped,
        // since a negative timeout makes poll wait forever.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now());
        return ::poll(fds.data(), fds.size(),
                      static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX)));
    }
};

}  // namespace

std::shared_ptr<DebounceClock> steady_debounce_clock() {
    return std::make_shared<SteadyClock>();
}

}  // namespace lorvane::notify
