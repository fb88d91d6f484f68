#pragma once

#include <filesystem>
#include <string>

namespace lorvane::ingestion {

// A note's bytes, or the operating system's error text (bytes then empty).
struct FileBytes {
    std::string bytes;
    std::string error;
};

// Reads a note file whole, as ingestion reads it. Only a regular file is read: a FIFO or a
// device behind a note's name would block the reader or never end, so the file is opened
// without blocking and refused unless fstat calls it regular.
FileBytes read_note_bytes(const std::filesystem::path& path);

}  // namespace lorvane::ingestion
