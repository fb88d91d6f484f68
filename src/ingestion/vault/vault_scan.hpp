#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace lorvane::ingestion {

// One note file of the vault, as listed.
struct NoteFile {
    // The vault path as configured, joined with the listed folder and file names.
    std::filesystem::path abs_path;
    // The components below the vault joined with '/', invalid UTF-8 replaced by U+FFFD.
    std::string rel_path;
    std::string extension;  // "md", "markdown" or "txt"
    std::uint64_t size = 0;
    // Last-write time in milliseconds since the Unix epoch; 0 before 1970.
    std::int64_t mtime_ms = 0;
    // Set when the file cannot be taken into the library: the per-file error to report.
    std::string error;

    bool operator==(const NoteFile&) const = default;
};

// Lists the vault's notes, sorted by the bytes of their relative paths. Files whose names
// differ only in invalid UTF-8 share one relative path: the first in the bytes of their
// names is the note, every later one carries an error. Hidden folders
// and files, office lock files ("~$...") and anything but .md, .markdown and .txt are
// left out; links are never followed into folders. Sizes and times come from the
// listing, so no note is opened. Throws AppError Config when the vault is not a folder,
// and Io naming the folder when any folder of the tree cannot be listed.
std::vector<NoteFile> scan_vault(const std::filesystem::path& vault);

}  // namespace lorvane::ingestion
