#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lorvane::providers::hub {

// Creates the models folder with its missing parents; throws AppError Io.
void create_models_dir(const std::filesystem::path& models_dir);

// models--ORG--NAME under the models folder, for the repository "ORG/NAME".
std::filesystem::path repo_folder(const std::filesystem::path& models_dir, std::string_view repo);

// True when `name` may be used as one file or folder name of the cache (a revision, a
// blob's hash): letters, digits, '-', '_' and '.', and not "." or "..".
bool is_safe_cache_name(std::string_view name);

// The revision that refs/main names, or none when the file is missing. Throws AppError
// Provider when the file holds something that is not a revision.
std::optional<std::string> read_main_revision(const std::filesystem::path& repo_dir);

// The snapshot of `repo`'s main revision when it holds every one of `files` (paths
// relative to the repository root, usually symlinks into blobs/). Throws AppError
// Provider naming what is missing.
std::filesystem::path require_snapshot(const std::filesystem::path& models_dir,
                                       std::string_view repo, std::span<const std::string> files);

}  // namespace lorvane::providers::hub
