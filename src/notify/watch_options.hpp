#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lorvane::notify {

// What the watcher watches and what the watch loop does with it. The `watch` command
// starts from the defaults and changes a few of them.
struct WatchOptions {
    // Extensions and folder names are compared ASCII-case-insensitively.
    std::vector<std::string> extensions;
    std::vector<std::string> ignored_dirs;
    // Not an ignored folder: notes written into it are watched like every other note.
    std::string write_dir;
    std::uint64_t debounce_ms = 0;
    std::uint64_t tick_ms = 0;
    std::uint64_t sweep_secs = 0;  // 0: no sweep
    std::uint64_t inbox_check_secs = 0;
    bool auto_ingest = false;
    bool inbox = false;
    bool convert = false;
};

WatchOptions default_watch_options();

}  // namespace lorvane::notify
