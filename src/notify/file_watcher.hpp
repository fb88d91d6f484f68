#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "notify/debouncer.hpp"
#include "notify/watch_options.hpp"
#include "runtime/channel.hpp"

// The watcher's front half: the debounced recursive watch on the vault, filtered down to
// changes to notes and handed to the watch loop one batch at a time.
namespace lorvane::notify {

// Changed notes: paths inside the vault, each once, in the order first seen in the
// debounced events. Never empty.
using PathBatch = std::vector<std::filesystem::path>;

// Dropping it stops watching, ends the debouncer's thread and closes the batch channel.
using RunningWatcher = std::unique_ptr<Debouncer>;

struct FileWatcher {
    RunningWatcher watcher;
    // Unbounded, so the debouncer's thread never waits on a busy loop.
    runtime::Receiver<PathBatch> batches;
};

// Watches `vault` (made absolute) with the options' debounce and tick, each raised to at
// least 50 ms. Throws AppError Config "could not start the file watcher: {}" (a tick
// longer than the debounce among the causes) or "could not watch directory {}: {}". The
// debounce is measured on `clock`.
FileWatcher start_file_watcher(const std::filesystem::path& vault, const WatchOptions& options,
                               std::shared_ptr<DebounceClock> clock = steady_debounce_clock());

// The debouncer's handler: sends the delivery's watched paths as one batch, or writes
// its errors to stderr as one "[watch] watcher event error (ignored): " line. A batch
// nobody receives any more is dropped.
void handle_watch_event(const std::filesystem::path& vault, const WatchOptions& options,
                        const runtime::Sender<PathBatch>& batches, Delivery delivery);

}  // namespace lorvane::notify
