/*
 * Takes an exclusive, non-blocking flock on a lock file, created when it is absent, and reports
 * through `failure` whether another holder or a system error stood in the way.
 */
#include "storage/bm25/writer_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace lorvane::storage::bm25 {

std::optional<WriterLock> WriterLock::try_acquire(const std::filesystem::path& file,
                                                  Failure& failure) {
    // O_CLOEXEC keeps the descriptor, and with it the lock, out of programs this process starts by
    // exec.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        failure = {"could not open the lock file " + file.string() + ": " + std::strerror(errno),
                   false};
        return std::nullopt;
    }
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // Saved first, since close may change errno; EWOULDBLOCK means that the lock is held
        // elsewhere.
        const int err = errno;
        ::close(fd);
        failure.conflict = err == EWOULDBLOCK;
        failure.text = failure.conflict
                           ? file.string() + " is held by another writer"
                           : "could not lock " + file.string() + ": " + std::strerror(err);
        return std::nullopt;
    }
    return WriterLock(fd);
}

WriterLock::~WriterLock() {
    if (fd_ >= 0) {
        ::close(fd_);  // closing the last descriptor releases the lock
    }
}

}  // namespace lorvane::storage::bm25
