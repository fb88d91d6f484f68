#pragma once

#include <filesystem>
#include <string_view>

// The folders of the derived indexes, as `reindex` throws them away. A configured path
// may point anywhere (the vault, a home folder), so only a folder that carries the
// marker file its index wrote when it was created is ever deleted.
namespace lorvane::main {

struct DerivedFolder {
    std::filesystem::path path;
    std::string_view setting;  // the configuration key that names it, for messages
    std::string_view marker;   // the marker file inside it
    bool (*is_ours)(const std::filesystem::path& folder);
};

// False when the path cannot be found (nothing to delete); true when it is one of our
// index folders; Config error when something else stands there.
bool check_deletable(const DerivedFolder& folder);

// Deletes the folder with everything in it. The error (a plain message, no AppError
// variant) names the path and the system's reason.
void delete_folder(const std::filesystem::path& path);

}  // namespace lorvane::main
