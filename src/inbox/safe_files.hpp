#pragma once

#include <filesystem>
#include <string_view>

// File moves and writes that never replace a file: a name that is taken is reported, not
// written over, and a note appears under its name only once it is whole.
namespace lorvane::inbox {

// Moves `from` to `to` unless `to` exists; returns false then and leaves both alone.
// A rename where the file system allows it (renameat2 with RENAME_NOREPLACE, else a hard
// link and an unlink); otherwise a copy into a newly created file and the source's
// removal. Throws domain::AppError Io: for `to` when the copy fails (nothing is left at `to`),
// for `from` when the source cannot be removed after the copy (the copy stays).
bool move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Whether anything, a dangling link included, has that name. A name whose metadata cannot
// be read counts as free.
bool name_taken(const std::filesystem::path& path);

// A whole file written under a hidden temporary name in its folder, then given its final
// name with `place`, which never replaces a file. A file never placed is removed.
class PendingFile {
  public:
    // Throws domain::AppError Io for `io_path` when the file cannot be created or written.
    PendingFile(const std::filesystem::path& folder, std::string_view content,
                const std::filesystem::path& io_path);
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    // Gives the file the name `target` unless that is taken; false then. Throws domain::AppError
    // Io for `target` on any other failure.
    bool place(const std::filesystem::path& target);

  private:
    std::filesystem::path temp_;
    bool placed_ = false;
};

}  // namespace lorvane::inbox
