/*
 * Wires the engine, the file watcher and the event channel to a watch loop on its own thread.
 * Batches flow from the watcher into the loop, and events flow from the loop and its rounds to the
 * receiver in the returned handle.
 */
#include "notify/watch_vault.hpp"

#include <exception>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "domain/error.hpp"
#include "domain/utf8.hpp"
#include "notify/auto_ingest.hpp"

namespace lorvane::notify {

WatchHandle watch_vault(std::shared_ptr<engine::Engine> engine, const WatchOptions& options,
                        InboxOperations inbox) {
    const std::filesystem::path vault = engine->config->obsidian_vault;
    std::error_code ec;
    // With the error code a failed lookup does not throw here; it yields false and ends in the
    // same config error.
    if (!std::filesystem::is_directory(vault, ec)) {
        throw domain::AppError::config(fmt::format("vault does not exist or is not a directory: {}",
                                                   domain::utf8::to_valid(vault.native())));
    }
    FileWatcher watcher = start_file_watcher(vault, options);
    auto [events_in, events_out] = runtime::channel<WatchEvent>();
    // Closing the event receiver ends the loop's wait at once.
    events_in.on_receiver_closed(watcher.batches.waker());

    LoopSettings settings{.vault = vault,
                          .write_dir = options.write_dir,
                          .sweep_secs = options.sweep_secs,
                          .inbox_check_secs = options.inbox_check_secs,
                          .auto_ingest = options.auto_ingest,
                          .inbox = options.inbox,
                          .convert = options.convert};
    // events_in is copied into the round here, so this must come before the thread's closure moves
    // it away.
    LoopActions actions{
        .round = [engine, events_in] { auto_ingest_round(*engine, events_in); },
        .inbox = std::move(inbox),
        .stop = [engine] { engine::close_engine(*engine); },
    };
    // The closure owns the settings and actions that the loop holds by reference. It takes no stop
    // token, so the loop ends through its channels, not through the jthread's stop request.
    std::jthread task([settings = std::move(settings), actions = std::move(actions),
                       events = std::move(events_in),
                       batches = std::move(watcher.batches)]() mutable {
        watch_loop(settings, actions, events, std::move(batches));
    });
    return WatchHandle{std::move(task), std::move(watcher.watcher), std::move(events_out)};
}

}  // namespace lorvane::notify
