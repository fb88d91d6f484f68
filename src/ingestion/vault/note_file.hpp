#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace lorvane::ingestion {

// A note's bytes, or the operating system's error text (bytes then empty).
struct FileBytes {
    std::string bytes;
    std::string error;
    std::optional<std::int64_t> mtime_ms;  // none before 1970 (or on an error)
};

enum class LastLink {
    Follow,
    Refuse,  // a link in the last component fails the open: a checked path stays checked
};

// Reads a note file whole, as ingestion reads it. Only a regular file is read: a FIFO or a
// device behind a note's name would block the reader or never end, so the file is opened
// without blocking and refused unless fstat calls it regular.
FileBytes read_note_bytes(const std::filesystem::path& path, LastLink last_link = LastLink::Follow);

}  // namespace lorvane::ingestion
