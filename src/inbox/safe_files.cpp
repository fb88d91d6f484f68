/*
 * Puts files under new names without replacing what is there, leaving the decision to the kernel
 * in the same call that creates the name. Moving an existing file tries a rename, then a hard
 * link, then a copy; a pending file goes through the first two only. The helpers share one result
 * code, where 1 means done and 0 means the name is taken, so callers can try another name without
 * handling an exception.
 */
#include "inbox/safe_files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

#include "domain/error.hpp"
#include "runtime/unique_fd.hpp"

namespace lorvane::inbox {

namespace fs = std::filesystem;

namespace {

// The rename or link step alone: 1 moved, 0 taken, -1 not possible here (errno set).
int rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return 1;
    }
    if (errno == EEXIST) {
        return 0;
    }
    // Only these two errors mean that the flag is unsupported. Others, such as a target on another
    // file system, go back to the caller, which may copy instead.
    if (errno != EINVAL && errno != ENOSYS) {
        return -1;
    }
    // A file system without the no-replace flag: a hard link fails on a taken name too.
    if (::link(from.c_str(), to.c_str()) != 0) {
        return errno == EEXIST ? 0 : -1;
    }
    // For a moment the file has both names. If the old one cannot be removed, the new one is taken
    // back, and errno is saved because that second unlink may change it.
    if (::unlink(from.c_str()) != 0) {
        const int saved = errno;
        ::unlink(to.c_str());
        errno = saved;
        return -1;
    }
    return 1;
}

// Copies into a newly created `to`: 1 copied, 0 taken; throws Io for `to`.
int copy_no_replace(const fs::path& from, const fs::path& to) {
    const runtime::UniqueFd source(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!source) {
        throw domain::AppError::io_errno(to);
    }
    struct stat info {};
    if (::fstat(source.get(), &info) != 0) {
        throw domain::AppError::io_errno(to);
    }
    // O_EXCL makes creation fail on an existing name, a link included. The source's permission
    // bits are passed on, less those the umask clears.
    runtime::UniqueFd target(::open(
        to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, info.st_mode & 07777));
    if (!target) {
        if (errno == EEXIST) {
            return 0;
        }
        throw domain::AppError::io_errno(to);
    }
    std::array<char, 64 * 1024> buffer;
    while (true) {
        const ssize_t got = ::read(source.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 ||
            runtime::write_all(target.get(),
                               {buffer.data(), static_cast<std::size_t>(got < 0 ? 0 : got)}) != 0) {
            // The error is built before the unlink, which could overwrite errno.
            const domain::AppError error = domain::AppError::io_errno(to);
            ::unlink(to.c_str());
            throw error;
        }
        if (got == 0) {
            break;
        }
    }
    // Some write errors surface only at close, so the copy counts as complete, and the source may
    // go, only after this succeeds.
    if (target.close() != 0) {
        const domain::AppError error = domain::AppError::io_errno(to);
        ::unlink(to.c_str());
        throw error;
    }
    return 1;
}

}  // namespace

bool move_no_replace(const fs::path& from, const fs::path& to) {
    const int renamed = rename_no_replace(from, to);
    if (renamed >= 0) {
        return renamed == 1;
    }
    if (copy_no_replace(from, to) == 0) {
        return false;
    }
    if (::unlink(from.c_str()) != 0) {
        throw domain::AppError::io_errno(from);
    }
    return true;
}

bool name_taken(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

PendingFile::PendingFile(const fs::path& folder, std::string_view content,
                         const fs::path& io_path) {
    std::string pattern = (folder / ".lorvane-XXXXXX.tmp").string();
    // The 4 is the length of ".tmp", which tells the call where the six replaceable characters
    // end.
    runtime::UniqueFd file(::mkostemps(pattern.data(), 4, O_CLOEXEC));
    if (!file) {
        throw domain::AppError::io_errno(io_path);
    }
    // The temporary file is created readable by its owner alone, so the mode of the finished note
    // is set here.
    const bool written =
        runtime::write_all(file.get(), content) == 0 && ::fchmod(file.get(), 0644) == 0;
    const int closed = file.close();
    if (!written || closed != 0) {
        // The destructor does not run for an object whose constructor throws, so the file is
        // removed here.
        const domain::AppError error = domain::AppError::io_errno(io_path);
        ::unlink(pattern.c_str());
        throw error;
    }
    temp_ = pattern;
}

PendingFile::~PendingFile() {
    if (!placed_ && !temp_.empty()) {
        ::unlink(temp_.c_str());
    }
}

bool PendingFile::place(const fs::path& target) {
    // There is no copy step here, so the target must be on the temporary file's file system. After
    // a false result the file is still pending and another name can be tried.
    const int renamed = rename_no_replace(temp_, target);
    if (renamed < 0) {
        throw domain::AppError::io_errno(target);
    }
    placed_ = renamed == 1;
    return placed_;
}

}  // namespace lorvane::inbox
