#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

// The inbox folder and its walk. Symbolic links inside the inbox are never followed: a
// link is neither walked into nor yielded as a file, so nothing outside the inbox is read,
// moved or removed through one.
namespace lorvane::inbox {

// The vault's ".inbox" folder.
std::filesystem::path inbox_dir(const std::filesystem::path& vault);

// Names left alone: hidden files, office lock files and unfinished downloads.
bool is_skipped_inbox_file(std::string_view name);
// "md", "markdown", "txt", ASCII case ignored.
bool is_text_extension(std::string_view extension);
// The converter's formats, ASCII case ignored.
bool is_convertible_extension(std::string_view extension);
// The part of a file name after its last "."; empty without one.
std::string_view extension_of(std::string_view name);

// One accepted file of the inbox walk.
struct InboxFile {
    std::filesystem::path path;  // the inbox folder joined with the folders and the name
    std::string raw_rel;         // the relative path's bytes, "/"-separated
    std::string rel;             // the same as text: invalid UTF-8 replaced, "\" as "/"
    std::string name;            // the file name's bytes
    // From the listing, filled only when the walk is asked for them.
    std::uint64_t size = 0;
    std::timespec mtime{};
};

struct WalkOptions {
    bool with_metadata = false;  // fill size and mtime
    // Called with a folder that cannot be listed and the cause.
    std::function<void(const std::filesystem::path&, const std::string&)> on_unlistable;
};

// Walks the inbox depth-first, the folder added last first, entries in the order the file
// system lists them; hidden folders are walked too. `visit` gets every accepted file and
// returns false to stop listing the current folder. Yields nothing when the inbox is
// absent.
void walk_inbox(const std::filesystem::path& inbox, const WalkOptions& options,
                const std::function<bool(const InboxFile&)>& visit);

// Path order: component by component, bytes compared, a path that runs out first first.
bool path_order_less(const InboxFile& a, const InboxFile& b);

// The inbox counts as present when it is a directory (a link to one included).
bool inbox_present(const std::filesystem::path& inbox);

// Removes the empty folders below `folder` (never `folder` itself), children first; never
// enters a link. Failures are ignored.
void remove_empty_dirs(const std::filesystem::path& folder);

}  // namespace lorvane::inbox
