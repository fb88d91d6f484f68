#pragma once

#include <memory>
#include <thread>

#include "engine/engine.hpp"
#include "notify/file_watcher.hpp"
#include "notify/watch_event.hpp"
#include "notify/watch_loop.hpp"
#include "notify/watch_options.hpp"
#include "runtime/channel.hpp"

namespace lorvane::notify {

// A running watch. Members go in reverse order: the event receiver closes (asking the
// loop to stop), the watcher stops (ending the batch channel), then the loop is joined,
// which lets a round under way finish and closes the engine.
struct WatchHandle {
    std::jthread task;
    RunningWatcher watcher;
    runtime::Receiver<WatchEvent> events;
};

// Checks that the engine's vault is a folder (Config "vault does not exist or is not a
// directory: {}"), starts the file watcher on it (its error unchanged) and the watch loop
// with the options' loop settings, its rounds on `engine`, its inbox runs through `inbox`,
// and `close_engine` when it stops.
WatchHandle watch_vault(std::shared_ptr<engine::Engine> engine, const WatchOptions& options,
                        InboxOperations inbox);

}  // namespace lorvane::notify
