#pragma once

#include <filesystem>
#include <string>

#include "notify/watch_options.hpp"

// Which changed paths count as changes to notes. Paths are compared component by
// component: repeated separators, a trailing separator and "." components do not count.
namespace lorvane::notify {

// True for a path strictly inside `vault` none of whose components below the vault
// starts with "." or names an ignored folder, and whose extension is one of
// `options.extensions`. Whether the file exists is not looked at.
bool is_watched_path(const std::filesystem::path& vault, const std::filesystem::path& path,
                     const WatchOptions& options);

// True for a folder inside `vault` below which `is_watched_path` holds for nothing, so
// that it needs no watch. The vault itself is never such a folder.
bool is_unwatched_folder(const std::filesystem::path& vault, const std::filesystem::path& folder,
                         const WatchOptions& options);

// A key that two paths share exactly when their components are equal.
std::string path_key(const std::filesystem::path& path);

}  // namespace lorvane::notify
