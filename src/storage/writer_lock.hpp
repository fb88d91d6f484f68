#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace lorvane::storage {

// An exclusive flock on a file, held until the object dies. flock rather than fcntl locks:
// two opens within one process must exclude each other as well.
class WriterLock {
  public:
    struct Failure {
        std::string text;
        bool conflict = false;  // another holder has the lock; worth trying again
    };

    // The lock, or nothing with `failure` filled in.
    static std::optional<WriterLock> try_acquire(const std::filesystem::path& file,
                                                 Failure& failure);
    // As `try_acquire`, trying again while another holder has it: 20 tries 100 ms apart.
    static std::optional<WriterLock> acquire_patiently(const std::filesystem::path& file,
                                                       Failure& failure);

    WriterLock(WriterLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    WriterLock& operator=(WriterLock&&) = delete;
    WriterLock(const WriterLock&) = delete;
    ~WriterLock();

  private:
    explicit WriterLock(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace lorvane::storage
