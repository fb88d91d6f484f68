/*
 * Walks a folder tree into a sorted list of note files, taking sizes and times from the directory
 * entries' metadata. The root is checked first, then the walk calls itself for each subfolder and
 * appends to one shared vector; a folder that cannot be listed throws and ends the whole scan.
 * Sorting comes after the walk and before the duplicate test, which compares neighbours only.
 * Ingestion also relies on that order for its binary search by path.
 */
#include "ingestion/vault/vault_scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "domain/error.hpp"
#include "domain/utf8.hpp"

namespace lorvane::ingestion {

namespace {

namespace fs = std::filesystem;

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Lower-cases the extension before the test, so "Plan.MD" counts as "md"; only the last one
// matters, so "plan.md.bak" is no note.
std::optional<std::string> note_extension(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) {
        return std::nullopt;
    }
    std::string extension = domain::utf8::ascii_lower(name.substr(dot + 1));
    if (extension == "md" || extension == "markdown" || extension == "txt") {
        return extension;
    }
    return std::nullopt;
}

std::int64_t mtime_ms(const struct stat& st) {
    if (st.st_mtim.tv_sec < 0) {
        return 0;
    }
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

struct Folder {
    fs::path path;
    std::string rel_path;
};

// The root is exempt from the link refusal, so the configured vault may itself be a link to a
// folder.
DirHandle open_folder(const fs::path& path, bool is_root) {
    // Below the root, a folder replaced by a link between listing and opening is not
    // followed.
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (is_root ? 0 : O_NOFOLLOW);
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) {
        throw domain::AppError::io_errno(path);
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        // Saved first because close may overwrite errno.
        const int error = errno;
        ::close(fd);
        throw domain::AppError::io(path, std::error_code(error, std::generic_category()));
    }
    // The stream now owns the descriptor, and closedir releases both.
    return DirHandle(dir);
}

// Lists one folder, appending its notes; its subfolders are walked after the listing
// is closed, so the depth of the tree never holds more than one descriptor open.
void walk_vault_dir(const Folder& folder, bool is_root, std::vector<NoteFile>& notes) {
    std::vector<Folder> subfolders;
    {
        const DirHandle dir = open_folder(folder.path, is_root);
        const int dir_fd = ::dirfd(dir.get());
        // Looks the name up relative to the open folder, so the answer concerns the folder being
        // listed even if its path has been replaced. False means the entry is gone and should be
        // skipped.
        auto lstat_entry = [&](const char* raw, struct stat& st) {
            if (::fstatat(dir_fd, raw, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                return true;
            }
            // Removed between the listing and this look: it is simply not there.
            if (errno == ENOENT) {
                return false;
            }
            throw domain::AppError::io_errno(folder.path);
        };
        for (;;) {
            // readdir returns null both at the end and on an error, and only errno tells them
            // apart. It is cleared each time because a vanished entry may have left ENOENT in it.
            errno = 0;
            const dirent* entry = ::readdir(dir.get());
            if (entry == nullptr) {
                if (errno != 0) {
                    throw domain::AppError::io_errno(folder.path);
                }
                break;
            }
            const std::string_view raw = entry->d_name;
            if (raw == "." || raw == "..") {
                continue;
            }
            // The readable name serves the tests and the relative path; paths for opening are
            // built from the raw bytes, which alone match the name on disk.
            const std::string name = domain::utf8::to_valid(raw);
            struct stat st {};
            bool have_stat = false;
            bool is_folder = entry->d_type == DT_DIR;
            // Some file systems do not report entry types, so the type comes from lstat, and the
            // result is kept to spare a second call below.
            if (entry->d_type == DT_UNKNOWN) {
                if (!lstat_entry(entry->d_name, st)) {
                    continue;
                }
                have_stat = true;
                is_folder = S_ISDIR(st.st_mode);
            }
            const std::string rel_path =
                folder.rel_path.empty() ? name : fmt::format("{}/{}", folder.rel_path, name);
            if (is_folder) {
                // Leaving out a hidden folder here leaves out everything beneath it too.
                if (!name.starts_with('.')) {
                    subfolders.push_back({folder.path / raw, rel_path});
                }
                continue;
            }
            if (name.starts_with('.') || name.starts_with("~$")) {
                continue;
            }
            auto extension = note_extension(name);
            if (!extension) {
                continue;
            }
            // Runs only for names that passed the filters, so other files whose type was listed
            // cost no lstat.
            if (!have_stat && !lstat_entry(entry->d_name, st)) {
                continue;
            }
            notes.push_back(NoteFile{folder.path / raw,
                                     rel_path,
                                     std::move(*extension),
                                     static_cast<std::uint64_t>(st.st_size),
                                     mtime_ms(st),
                                     {}});
        }
    }
    for (const Folder& subfolder : subfolders) {
        walk_vault_dir(subfolder, false, notes);
    }
}

}  // namespace

std::vector<NoteFile> scan_vault(const fs::path& vault) {
    std::error_code ec;
    // The error_code form does not throw, so a missing vault also ends in the Config error below.
    if (!fs::is_directory(vault, ec)) {
        throw domain::AppError::config(fmt::format("vault is not a directory: {}", vault.string()));
    }
    std::vector<NoteFile> notes;
    walk_vault_dir(Folder{vault, {}}, true, notes);
    // Equal relative paths are ordered by their raw names, not by the chance order of the listing,
    // so the same file stays the note on every run.
    std::sort(notes.begin(), notes.end(), [](const NoteFile& a, const NoteFile& b) {
        return a.rel_path != b.rel_path ? a.rel_path < b.rel_path
                                        : a.abs_path.native() < b.abs_path.native();
    });
    // One path is one document: a second file there would replace the first on every run.
    for (std::size_t i = 1; i < notes.size(); ++i) {
        // With three equal paths the second and the third each match their left neighbour, so only
        // the first stays without an error.
        if (notes[i].rel_path == notes[i - 1].rel_path) {
            notes[i].error = fmt::format(
                "{}: another file in the vault has the same name once it is read as UTF-8; "
                "rename one of them",
                notes[i].rel_path);
        }
    }
    return notes;
}

}  // namespace lorvane::ingestion
