/*
 * Collects changed paths from the inotify tree and hands them over once they have been quiet for
 * the timeout. One thread loops in `run`: it waits for events or the next tick, records paths
 * through `note`, and at a tick takes the due ones with `take_due` and calls the handler. The
 * tree, the pending paths and the errors are shared with `watch_recursive` under one mutex. The
 * destructor writes to an eventfd to end the loop, then joins the thread.
 */
#include "notify/debouncer.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "notify/inotify_tree.hpp"

namespace lorvane::notify {

namespace {

using TimePoint = DebounceClock::time_point;
namespace fs = std::filesystem;

// Far beyond any useful debounce, and small enough that a deadline never overflows.
constexpr std::uint64_t kLongestMs = std::uint64_t{1} << 40;

std::string system_text(int error) {
    return std::generic_category().message(error);
}

}  // namespace

std::string duration_text(std::uint64_t ms) {
    if (ms == 0) {
        return "0ns";
    }
    if (ms < 1000) {
        return fmt::format("{}ms", ms);
    }
    // Padded to three digits before the trailing zeros go: 1050 gives "050", then "05" and 1.05s;
    // 2000 gives "000", then nothing and 2s.
    std::string fraction = fmt::format("{:03}", ms % 1000);
    while (!fraction.empty() && fraction.back() == '0') {
        fraction.pop_back();
    }
    return fraction.empty() ? fmt::format("{}s", ms / 1000)
                            : fmt::format("{}.{}s", ms / 1000, fraction);
}

struct Debouncer::State {
    struct Pending {
        std::uint64_t seen;  // first-seen order
        TimePoint last;
        fs::path path;
    };

    State(std::uint64_t timeout_ms, std::uint64_t tick_ms, DeliveryHandler on_delivery,
          std::shared_ptr<DebounceClock> time)
        : stop_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
          timeout(std::min(timeout_ms, kLongestMs)),
          tick(std::clamp<std::uint64_t>(tick_ms, 1, kLongestMs)),
          handler(std::move(on_delivery)),
          clock(std::move(time)) {
        if (stop_fd < 0) {
            throw WatcherError(system_text(errno));
        }
    }
    ~State() { ::close(stop_fd); }

    void run();
    void note(std::vector<fs::path>& changed, TimePoint now);
    std::vector<DebouncedEvent> take_due(TimePoint now);

    // The tree comes first: when it cannot be set up, no descriptor is left behind.
    InotifyTree tree;
    // Becomes readable when the destructor writes to it, which wakes the thread without waiting
    // for the tick.
    const int stop_fd;
    const std::chrono::milliseconds timeout;
    // At least 1 ms: `run` adds it repeatedly to catch up with the clock, and with 0 that loop
    // would never end.
    const std::chrono::milliseconds tick;
    DeliveryHandler handler;
    const std::shared_ptr<DebounceClock> clock;

    // Guards the tree (the thread reads it while `watch_recursive` adds to it) and
    // everything below.
    std::mutex mutex;
    std::unordered_map<std::string, Pending> pending;
    std::uint64_t next_seen = 0;
    std::vector<std::string> errors;
};

void Debouncer::State::note(std::vector<fs::path>& changed, TimePoint now) {
    for (fs::path& path : changed) {
        // The entry starts with an empty path, and the real one is moved in only when the key is
        // new. A path seen again keeps its first place in the order and just restarts its quiet
        // time.
        const auto [it, added] = pending.try_emplace(path.native(), Pending{next_seen, now, {}});
        if (added) {
            ++next_seen;
            it->second.path = std::move(path);
        } else {
            it->second.last = now;
        }
    }
    changed.clear();
}

std::vector<DebouncedEvent> Debouncer::State::take_due(TimePoint now) {
    std::vector<Pending> due;
    for (auto it = pending.begin(); it != pending.end();) {
        // With a timeout of 400 ms, a path last changed at 1000 stays pending at a tick at 1300
        // and is taken at one at 1400. A path that keeps changing more often than that goes on
        // waiting.
        if (now - it->second.last >= timeout) {
            due.push_back(std::move(it->second));
            it = pending.erase(it);
        } else {
            ++it;
        }
    }
    // The map iterates in no useful order, so the first-seen order is restored here.
    std::ranges::sort(due, {}, &Pending::seen);
    std::vector<DebouncedEvent> events;
    events.reserve(due.size());
    for (Pending& entry : due) {
        events.push_back({std::move(entry.path)});
    }
    return events;
}

// Waits for events or the next tick; at each tick, hands over the paths that have been
// quiet for the timeout, then the errors gathered since the last tick.
void Debouncer::State::run() {
    TimePoint next_tick = clock->now() + tick;
    std::vector<fs::path> changed;
    for (;;) {
        pollfd fds[2] = {{tree.fd(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
        const int ready = clock->wait(fds, next_tick);
        if (ready < 0 && errno != EINTR) {
            const int error = errno;
            {
                std::lock_guard lock(mutex);
                errors.push_back(
                    fmt::format("could not wait for inotify events: {}", system_text(error)));
            }
            // Sits out the rest of the tick on no descriptors, as a wait that fails at once would
            // otherwise spin the loop and pile up errors.
            clock->wait({}, next_tick);
        }
        // Tested before the events, so a stop wins over queued changes; paths still pending are
        // dropped undelivered.
        if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
            return;
        }
        if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
            std::lock_guard lock(mutex);
            tree.read_events(changed, errors);
            note(changed, clock->now());
        }
        const TimePoint now = clock->now();
        if (now < next_tick) {
            continue;
        }
        // Skips ticks that were missed, for instance during a slow handler, instead of making them
        // up: with a tick of 100, a next tick at 300 and the clock at 550, the next one becomes
        // 600.
        while (next_tick <= now) {
            next_tick += tick;
        }
        std::vector<DebouncedEvent> events;
        std::vector<std::string> failed;
        {
            // The lock covers only the taking; the handler runs without it, so a slow one does not
            // hold up `watch_recursive`.
            std::lock_guard lock(mutex);
            events = take_due(now);
            failed.swap(errors);
        }
        if (!events.empty()) {
            handler(std::move(events));
        }
        if (!failed.empty()) {
            handler(WatchErrors{std::move(failed)});
        }
    }
}

Debouncer::Debouncer(std::uint64_t timeout_ms, std::uint64_t tick_ms, DeliveryHandler handler,
                     std::shared_ptr<DebounceClock> clock) {
    if (tick_ms > timeout_ms) {
        throw WatcherError(fmt::format("Invalid tick_rate, tick rate {} > {} timeout!",
                                       duration_text(tick_ms), duration_text(timeout_ms)));
    }
    state_ = std::make_unique<State>(timeout_ms, tick_ms, std::move(handler), std::move(clock));
    try {
        thread_ = std::thread([state = state_.get()] { state->run(); });
    } catch (const std::system_error& e) {
        throw WatcherError(e.what());
    }
}

Debouncer::~Debouncer() {
    const std::uint64_t one = 1;
    // The counter cannot be full after one write, so this does not fail.
    [[maybe_unused]] const ssize_t written = ::write(state_->stop_fd, &one, sizeof one);
    // The thread uses the state through a plain pointer, so it has to end before the members are
    // destroyed.
    thread_.join();
}

void Debouncer::watch_recursive(const fs::path& folder, FolderFilter skip) {
    std::lock_guard lock(state_->mutex);
    state_->tree.add_root(folder, std::move(skip), state_->errors);
}

}  // namespace lorvane::notify
