#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

// What the watch loop reports to its owner, one message at a time.
namespace lorvane::notify {

// A batch arrived: its size and the file names of its first three paths.
struct Detected {
    std::uint64_t count = 0;
    std::vector<std::string> names;
};

// A round that changed or indexed something. `changed` is created + replaced + archived.
struct IngestDone {
    std::uint64_t changed = 0;
    std::uint64_t indexed_chunks = 0;
    std::uint64_t embedded = 0;
    std::uint64_t elapsed_ms = 0;  // the index pass's own time
};

// A round that failed, or the file errors of one that did not.
struct IngestFailed {
    std::string message;
};

// An inbox run that moved, converted or left something.
struct InboxDone {
    std::uint64_t moved = 0;
    std::uint64_t converted = 0;
    std::uint64_t still_to_convert = 0;
};

using WatchEvent = std::variant<Detected, IngestDone, IngestFailed, InboxDone>;

}  // namespace lorvane::notify
