#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "notify/file_watcher.hpp"
#include "notify/watch_event.hpp"
#include "runtime/channel.hpp"

// The watch loop: one thread that waits on the watcher's batches, the inbox timer, the
// sweep timer and the closing of its own event channel, and handles whichever is ready
// first, to its end, before it waits again. Rounds and inbox runs never overlap; what
// arrives meanwhile queues up and is taken one by one.
namespace lorvane::notify {

using LoopClock = std::chrono::steady_clock;

// A timer whose missed ticks are all delivered: a step that outlasts several periods
// finds the timer ready that many times in a row.
class PeriodicTimer {
  public:
    // The first tick, due at `start`, counts as taken.
    PeriodicTimer(LoopClock::time_point start, LoopClock::duration period)
        : next_(start + period), period_(period) {}

    bool due(LoopClock::time_point now) const { return now >= next_; }
    LoopClock::time_point next_tick() const { return next_; }
    void take() { next_ += period_; }

  private:
    LoopClock::time_point next_;
    LoopClock::duration period_;
};

// The inbox counts to be reported; the rest of the inbox report stays with its library.
struct InboxCounts {
    std::uint64_t moved = 0;
    std::uint64_t converted = 0;
    std::uint64_t still_to_convert = 0;
};

// The inbox processing the loop runs, handed in by whoever may reach it.
struct InboxOperations {
    // None when the inbox is absent; never fails.
    std::function<std::optional<std::uint64_t>(const std::filesystem::path& vault)> fingerprint;
    // Throws AppError when the run fails as a whole.
    std::function<InboxCounts(const std::filesystem::path& vault, const std::string& write_dir,
                              bool convert)>
        process;
};

// When the inbox has stopped changing: a changed fingerprint (also the first one seen)
// marks the inbox pending; a pending inbox whose fingerprint then stays the same for two
// full seconds is due for processing, once.
class InboxStability {
  public:
    explicit InboxStability(LoopClock::time_point start) : last_change_(start) {}

    // True when the inbox should be processed now.
    bool on_tick(std::optional<std::uint64_t> fingerprint, LoopClock::time_point now);

  private:
    std::optional<std::uint64_t> last_;
    bool pending_ = false;
    LoopClock::time_point last_change_;
};

struct LoopSettings {
    std::filesystem::path vault;
    std::string write_dir;
    std::uint64_t sweep_secs = 0;        // 0: no sweep
    std::uint64_t inbox_check_secs = 1;  // 0 counts as 1
    bool auto_ingest = true;
    bool inbox = false;
    bool convert = true;
};

// What the loop does and how it tells time; `watch_vault` gives the real ones.
struct LoopActions {
    // One auto-ingest round, which sends its own messages.
    std::function<void()> round;
    InboxOperations inbox;
    // Runs last, once the loop has decided to stop (closes the engine).
    std::function<void()> stop;
    std::function<LoopClock::time_point()> now = LoopClock::now;
    // Waits for the next batch until `deadline`; a closed event channel wakes it early.
    std::function<runtime::Received<PathBatch>(runtime::Receiver<PathBatch>&,
                                               LoopClock::time_point deadline)>
        wait = [](runtime::Receiver<PathBatch>& batches, LoopClock::time_point deadline) {
            return batches.recv_until(deadline);
        };
};

// The loop's body. Ends when the event receiver is closed or the batch channel ends,
// after the step under way; then runs `actions.stop`.
void watch_loop(const LoopSettings& settings, const LoopActions& actions,
                const runtime::Sender<WatchEvent>& events, runtime::Receiver<PathBatch> batches);

// The `Detected` message of a batch.
Detected detected(const PathBatch& batch);

}  // namespace lorvane::notify
