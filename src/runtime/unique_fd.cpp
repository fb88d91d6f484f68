/*
 * Closes and hands over a file descriptor, with a negative number meaning none is owned, and adds
 * a write loop that finishes partial writes.
 */
#include "runtime/unique_fd.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace lorvane::runtime {

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // Without this check a self-move would close the descriptor and then keep its number.
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = other.release();
    }
    return *this;
}

int UniqueFd::release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

// Releases first, so the destructor cannot close the same number again even when ::close fails.
int UniqueFd::close() noexcept {
    return ::close(release());
}

int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (written == 0) {
            // A write that takes nothing would be retried forever.
            errno = ENOSPC;
            return ENOSPC;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

}  // namespace lorvane::runtime
