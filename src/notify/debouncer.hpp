#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "notify/debounce_clock.hpp"

// The file-system watcher with a debouncer: the platform layer under the watcher. The rest
// of the program relies on these four operations only: create (with a timeout, a tick and
// a handler), watch a folder recursively, deliver to the handler on the debouncer's own
// thread, and stop when dropped.
namespace lorvane::notify {

// One debounced change: the path it affected. A new name and an old name are two events.
struct DebouncedEvent {
    std::filesystem::path path;
};

// What the system watch could not do (an overflowed event queue, a folder that could not
// be watched); watching goes on.
struct WatchErrors {
    std::vector<std::string> messages;
};

// One delivery: the events whose paths have been quiet for the timeout, in the order
// first seen, or errors.
using Delivery = std::variant<std::vector<DebouncedEvent>, WatchErrors>;
using DeliveryHandler = std::function<void(Delivery)>;

// True for a folder to leave unwatched, with everything in it.
using FolderFilter = std::function<bool(const std::filesystem::path&)>;

// A failure of the platform layer, with its own text.
class WatcherError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A duration as the platform writes it: 400ms, 1.5s, 2s.
std::string duration_text(std::uint64_t ms);

class Debouncer {
  public:
    // Starts the debouncer's thread. Throws WatcherError "Invalid tick_rate, tick rate {}
    // > {} timeout!" when the tick is longer than the timeout, or with the system's text
    // when no watch can be set up. `handler` must not throw. Quiet times and ticks are
    // measured on `clock`.
    Debouncer(std::uint64_t timeout_ms, std::uint64_t tick_ms, DeliveryHandler handler,
              std::shared_ptr<DebounceClock> clock = steady_debounce_clock());
    // Stops the thread, then drops the handler.
    ~Debouncer();
    Debouncer(const Debouncer&) = delete;
    Debouncer& operator=(const Debouncer&) = delete;

    // Watches `folder` and every folder below it that `skip` lets through, links not
    // followed; folders created or moved in later are watched too, and what they already
    // hold when their watch is added is reported as changed. Throws WatcherError with the
    // system's text when `folder` itself cannot be watched; a folder further down that
    // cannot be watched is delivered as an error.
    void watch_recursive(const std::filesystem::path& folder, FolderFilter skip);

  private:
    struct State;
    std::unique_ptr<State> state_;
    std::thread thread_;
};

}  // namespace lorvane::notify
