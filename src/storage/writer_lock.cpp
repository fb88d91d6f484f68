/*
 * Takes an exclusive, advisory flock on a file without blocking and hands the open descriptor to a
 * WriterLock, whose destructor closes it. acquire_patiently repeats try_acquire and reads
 * Failure::conflict to tell a busy lock, worth waiting for, from an error that waiting won't cure.
 */
#include "storage/writer_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace lorvane::storage {

std::optional<WriterLock> WriterLock::try_acquire(const std::filesystem::path& file,
                                                  Failure& failure) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        failure = {"could not open the lock file " + file.string() + ": " + std::strerror(errno),
                   false};
        return std::nullopt;
    }
    int rc;
    do {
        // LOCK_NB makes a held lock fail at once with EWOULDBLOCK; a call interrupted by a signal
        // is simply repeated.
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // Saved first, because close may overwrite errno.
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

std::optional<WriterLock> WriterLock::acquire_patiently(const std::filesystem::path& file,
                                                        Failure& failure) {
    constexpr int kAttempts = 20;
    constexpr std::chrono::milliseconds kRetryDelay{100};
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (auto taken = try_acquire(file, failure)) {
            return taken;
        }
        if (!failure.conflict) {
            break;
        }
        // A lock that stays busy is given up after about 20 × 100 ms = 2 s.
        std::this_thread::sleep_for(kRetryDelay);
    }
    return std::nullopt;
}

WriterLock::~WriterLock() {
    if (fd_ >= 0) {
        ::close(fd_);  // closing the last descriptor releases the lock
    }
}

}  // namespace lorvane::storage
