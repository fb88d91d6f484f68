/*
 * Supplies the default watch settings in one place, with times in the unit that each field name
 * ends in; ingest starts on, inbox handling off.
 */
#include "notify/watch_options.hpp"

namespace lorvane::notify {

WatchOptions default_watch_options() {
    return WatchOptions{
        .extensions = {"md", "markdown", "txt"},
        .ignored_dirs = {".obsidian", ".trash", ".git", "node_modules"},
        .write_dir = "_inbox_mcp",
        .debounce_ms = 1500,
        .tick_ms = 400,
        .sweep_secs = 900,
        .inbox_check_secs = 1,
        .auto_ingest = true,
        .inbox = false,
        .convert = true,
    };
}

}  // namespace lorvane::notify
