#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The check every agent-supplied read path passes before a file is opened, and the read
// itself. Paths follow Windows rules on every platform: "/" and "\" both separate, and
// drive, UNC and device forms are refused, so a path means the same on every machine.
namespace lorvane::mcp {

// Exactly one is set: the canonical path, or the message that refuses the path.
struct VaultPathCheck {
    std::optional<std::filesystem::path> path;
    std::string message;
};

// Refuses, in this order: a blank path; an absolute one (drive with a root, UNC, device);
// a leading root or a drive prefix; a ".." component; a hidden component (one beginning
// with "."), as given or once links are resolved, since the listing and the vault scan
// leave hidden files and folders out; a vault that cannot be resolved; nothing there; a
// canonical path outside the canonical vault. The entry found need not be a file.
VaultPathCheck resolve_vault_path(const std::filesystem::path& vault, std::string_view path);

struct VaultFile {
    std::string text;                      // valid UTF-8
    std::optional<std::int64_t> mtime_ms;  // none when unknown or before 1970
};

// Exactly one is set: the file, or the reason it cannot be read as UTF-8 text.
struct VaultFileRead {
    std::optional<VaultFile> file;
    std::string error;
};

// Reads the whole file at a path from `resolve_vault_path`. The last component is opened
// without following a link, so a file swapped for a link after the check is not read.
VaultFileRead read_vault_file(const std::filesystem::path& canonical);

}  // namespace lorvane::mcp
