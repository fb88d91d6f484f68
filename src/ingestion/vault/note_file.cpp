/*
 * Reads one file into memory through a single descriptor, which is opened, checked with fstat and
 * then read to its end. The check, the time and the bytes thus concern the same file even if the
 * path is replaced meanwhile. Failed system calls come back as text in the result.
 */
#include "ingestion/vault/note_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace lorvane::ingestion {

namespace {

struct FileDescriptor {
    int fd = -1;
    ~FileDescriptor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

std::optional<std::int64_t> mtime_ms(const struct stat& st) {
    // One second below the limit leaves room for the milliseconds added after the multiplication.
    constexpr auto kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1000 - 1;
    if (st.st_mtim.tv_sec < 0 || st.st_mtim.tv_sec > kMaxSeconds) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

}  // namespace

FileBytes read_note_bytes(const std::filesystem::path& path, LastLink last_link) {
    FileBytes result;
    const int flags =
        O_RDONLY | O_CLOEXEC | O_NONBLOCK | (last_link == LastLink::Refuse ? O_NOFOLLOW : 0);
    const FileDescriptor file{::open(path.c_str(), flags)};
    struct stat st {};
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0) {
        result.error = std::strerror(errno);
        return result;
    }
    if (!S_ISREG(st.st_mode)) {
        result.error = S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file";
        return result;
    }
    result.mtime_ms = mtime_ms(st);
    // The size is only a hint for the allocation; the loop reads until end of file, so a file that
    // grew is still read on.
    result.bytes.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(file.fd, buffer, sizeof buffer);
        if (got < 0) {
            // A signal interrupted the call before it read anything, so it is simply repeated.
            if (errno == EINTR) {
                continue;
            }
            result.error = std::strerror(errno);
            // Drops what was read before the failure, so half a note is not taken for a whole one.
            result.bytes.clear();
            result.mtime_ms.reset();
            break;
        }
        if (got == 0) {
            break;
        }
        result.bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return result;
}

}  // namespace lorvane::ingestion
