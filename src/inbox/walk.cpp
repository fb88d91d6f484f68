/*
 * Lists the inbox with directory calls instead of a library iterator, so that each folder is
 * opened with explicit control over links. One listing routine serves both the walk, which keeps
 * its own stack of folders, and the removal of empty folders, which recurses. In both, only the
 * starting folder may be reached through a link. The small name tests decide which files are
 * yielded and how callers sort them into text and documents.
 */
#include "inbox/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "domain/utf8.hpp"

namespace lorvane::inbox {

namespace fs = std::filesystem;
namespace utf8 = domain::utf8;

namespace {

// What an entry is, the link itself being judged and not its target. File covers whatever is
// neither a folder nor a link; Unreadable is an entry whose metadata could not be read.
enum class Kind { Folder, File, Link, Unreadable };

// Lists one folder without following links: `visit(name, kind, stat-or-null)` returns
// false to stop. Returns the errno of a folder that cannot be opened, else 0.
template <class F>
int list_folder(const fs::path& folder, bool follow, bool want_stat, F&& visit) {
    // With O_NOFOLLOW a folder swapped for a link after it was listed fails to open, so the walk
    // cannot be led elsewhere.
    const int fd =
        ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        return errno;
    }
    // On success the stream owns the descriptor and closedir closes it. On failure it is still
    // ours to close.
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        const int saved = errno;
        ::close(fd);
        return saved;
    }
    struct Close {
        DIR* dir;
        ~Close() { ::closedir(dir); }
    } close{dir};
    while (const dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
            continue;
        }
        struct stat info {};
        bool have_stat = false;
        Kind kind = Kind::File;
        // The type in the listing usually saves a stat call. One is made when the file system
        // gives no type or the caller wants metadata, and folders known by type go without it.
        if (entry->d_type == DT_DIR) {
            kind = Kind::Folder;
        } else if (entry->d_type == DT_LNK) {
            kind = Kind::Link;
        } else if (entry->d_type == DT_UNKNOWN || want_stat) {
            if (::fstatat(fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
                kind = Kind::Unreadable;
            } else {
                have_stat = true;
                kind = S_ISDIR(info.st_mode)   ? Kind::Folder
                       : S_ISLNK(info.st_mode) ? Kind::Link
                                               : Kind::File;
            }
        }
        // The name points into the directory entry, which the next readdir may overwrite, so a
        // visitor must copy what it keeps.
        if (!visit(std::string_view(name), kind, have_stat ? &info : nullptr)) {
            break;
        }
    }
    return 0;
}

// Only the text is lowered, so the suffix must be given in lower case.
bool ends_with_ascii_ci(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           utf8::ascii_lower(text.substr(text.size() - suffix.size())) == suffix;
}

std::string display_path(std::string_view raw) {
    std::string text = utf8::to_valid(raw);
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

}  // namespace

fs::path inbox_dir(const fs::path& vault) {
    return vault / ".inbox";
}

bool is_skipped_inbox_file(std::string_view name) {
    if (name.empty()) {
        return false;
    }
    // Applies to files: the walk tests folders first, so a hidden folder is still entered.
    if (name.starts_with('.') || name.starts_with("~$")) {
        return true;
    }
    constexpr std::string_view kPartial[] = {".part",     ".partial",  ".crdownload",
                                             ".download", ".filepart", ".tmp"};
    return std::any_of(std::begin(kPartial), std::end(kPartial),
                       [&](std::string_view suffix) { return ends_with_ascii_ci(name, suffix); });
}

bool is_text_extension(std::string_view extension) {
    const std::string lower = utf8::ascii_lower(extension);
    return lower == "md" || lower == "markdown" || lower == "txt";
}

bool is_convertible_extension(std::string_view extension) {
    constexpr std::string_view kFormats[] = {"docx", "pptx", "xlsx", "html",
                                             "epub", "pdf",  "csv",  "htm"};
    const std::string lower = utf8::ascii_lower(extension);
    return std::find(std::begin(kFormats), std::end(kFormats), lower) != std::end(kFormats);
}

std::string_view extension_of(std::string_view name) {
    // "a.tar.gz" gives "gz", while "README" and "a." both give an empty result. The view points
    // into the name passed in.
    const std::size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
}

bool inbox_present(const fs::path& inbox) {
    struct stat info {};
    // stat follows links, which is why an inbox that is itself a link to a directory counts.
    return ::stat(inbox.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

void walk_inbox(const fs::path& inbox, const WalkOptions& options,
                const std::function<bool(const InboxFile&)>& visit) {
    if (!inbox_present(inbox)) {
        return;
    }
    struct Pending {
        fs::path folder;
        std::string raw_rel;  // "" for the inbox, else ending in "/"
    };
    std::vector<Pending> folders{{inbox, ""}};
    // One object is refilled for each file, so a visitor must copy it to keep it.
    InboxFile file;
    while (!folders.empty()) {
        // Taken out of the stack before listing, because the visitor pushes subfolders and may
        // reallocate the vector.
        const Pending current = std::move(folders.back());
        folders.pop_back();
        // The relative path is empty only for the inbox itself, so that is the one folder opened
        // through a link.
        const int error =
            list_folder(current.folder, current.raw_rel.empty(), options.with_metadata,
                        [&](std::string_view name, Kind kind, const struct stat* info) {
                            if (kind == Kind::Folder) {
                                folders.push_back({current.folder / name,
                                                   current.raw_rel + std::string(name) + "/"});
                                return true;
                            }
                            if (kind != Kind::File || is_skipped_inbox_file(name)) {
                                return true;
                            }
                            file.path = current.folder / name;
                            file.raw_rel = current.raw_rel + std::string(name);
                            file.rel = display_path(file.raw_rel);
                            file.name = std::string(name);
                            if (info != nullptr) {
                                file.size = static_cast<std::uint64_t>(info->st_size);
                                file.mtime = info->st_mtim;
                            }
                            // A false result ends this folder's listing only; folders already on
                            // the stack are still walked.
                            return visit(file);
                        });
        // A folder that cannot be opened is reported if the caller asked for it, and the walk goes
        // on with the rest.
        if (error != 0 && options.on_unlistable) {
            options.on_unlistable(current.folder, std::strerror(error));
        }
    }
}

bool path_order_less(const InboxFile& a, const InboxFile& b) {
    // With "/" below every other byte, comparing the texts compares component by component.
    return std::lexicographical_compare(
        a.raw_rel.begin(), a.raw_rel.end(), b.raw_rel.begin(), b.raw_rel.end(), [](char x, char y) {
            // "a/b" sorts before "a-b", although "-" is the smaller byte. The cast keeps bytes
            // from 0x80 up above ASCII where char is signed.
            const int ux = x == '/' ? -1 : static_cast<unsigned char>(x);
            const int uy = y == '/' ? -1 : static_cast<unsigned char>(y);
            return ux < uy;
        });
}

namespace {

// `follow` only for the folder the caller named; the folders below are opened without
// following a link, and rmdir never removes one.
void remove_empty_below(const fs::path& folder, bool follow) {
    // Children are collected first, so the folder is closed before the recursion: depth does not
    // pile up open descriptors, and nothing is removed during a listing.
    std::vector<fs::path> children;
    list_folder(folder, follow, false, [&](std::string_view name, Kind kind, const struct stat*) {
        if (kind == Kind::Folder) {
            children.push_back(folder / name);
        }
        return true;
    });
    for (const fs::path& child : children) {
        // Going down first lets a chain of empty folders vanish in one pass. rmdir refuses a
        // folder that still has entries, which is what protects files here.
        remove_empty_below(child, false);
        ::rmdir(child.c_str());
    }
}

}  // namespace

void remove_empty_dirs(const fs::path& folder) {
    // Only children are passed to rmdir, so the named folder survives even when it ends up empty.
    remove_empty_below(folder, true);
}

}  // namespace lorvane::inbox
