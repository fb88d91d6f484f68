/*
 * Connects the debouncer to the watch loop: deliveries arrive on the debouncer's thread, are
 * filtered and deduplicated, and leave as batches through a channel. The handler owns the sending
 * end and the returned `FileWatcher` holds the receiving end together with the running watcher.
 */
#include "notify/file_watcher.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "domain/error.hpp"
#include "domain/utf8.hpp"
#include "notify/watched_path.hpp"

namespace lorvane::notify {

namespace {

// Raised separately for each value before the debouncer compares them: debounce 20 and tick 30
// both become 50 and start, while debounce 60 and tick 100 are still refused.
constexpr std::uint64_t kShortestMs = 50;

}  // namespace

FileWatcher start_file_watcher(const std::filesystem::path& vault, const WatchOptions& options,
                               std::shared_ptr<DebounceClock> clock) {
    std::error_code ec;
    std::filesystem::path root = std::filesystem::absolute(vault, ec);
    // When no absolute path can be made, the vault is watched under the path as given.
    if (ec) {
        root = vault;
    }
    auto [sender, receiver] = runtime::channel<PathBatch>();
    // Captures the same root that is watched below, so the paths reported under it are tested
    // against a matching prefix.
    DeliveryHandler handler = [root, options, sender = std::move(sender)](Delivery delivery) {
        handle_watch_event(root, options, sender, std::move(delivery));
    };
    RunningWatcher watcher;
    try {
        watcher = std::make_unique<Debouncer>(std::max(options.debounce_ms, kShortestMs),
                                              std::max(options.tick_ms, kShortestMs),
                                              std::move(handler), std::move(clock));
    } catch (const WatcherError& e) {
        throw domain::AppError::config(
            fmt::format("could not start the file watcher: {}", e.what()));
    }
    // A failure here unwinds through `watcher`, which stops the debouncer's thread that is already
    // running.
    try {
        watcher->watch_recursive(root, [root, options](const std::filesystem::path& folder) {
            return is_unwatched_folder(root, folder, options);
        });
    } catch (const WatcherError& e) {
        throw domain::AppError::config(fmt::format(
            "could not watch directory {}: {}", domain::utf8::to_valid(vault.native()), e.what()));
    }
    return FileWatcher{std::move(watcher), std::move(receiver)};
}

void handle_watch_event(const std::filesystem::path& vault, const WatchOptions& options,
                        const runtime::Sender<PathBatch>& batches, Delivery delivery) {
    if (const auto* errors = std::get_if<WatchErrors>(&delivery)) {
        // One write, so the line never interleaves with the command's own lines.
        fmt::print(stderr, "[watch] watcher event error (ignored): {}\n",
                   fmt::join(errors->messages, "; "));
        return;
    }
    auto& events = std::get<std::vector<DebouncedEvent>>(delivery);
    // A checkout brings thousands of notes in one batch: a linear search per path
    // would make the batch quadratic.
    std::unordered_set<std::string> seen;
    PathBatch batch;
    for (DebouncedEvent& event : events) {
        // The filter runs first, so only watched paths enter the set; of several paths with the
        // same key, the first is kept and the order stays as delivered.
        if (is_watched_path(vault, event.path, options) &&
            seen.insert(path_key(event.path)).second) {
            batch.push_back(std::move(event.path));
        }
    }
    // A delivery of nothing but unwatched paths sends no batch, which keeps the receiver from
    // waking for an empty one.
    if (!batch.empty()) {
        batches.send(std::move(batch));
    }
}

}  // namespace lorvane::notify
