#pragma once

#include <string_view>

// File descriptors as the modules that write files by hand use them. A descriptor has
// exactly one owner, which closes it when it goes; closing also drops an flock taken on it.
namespace lorvane::runtime {

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd();
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release() noexcept;
    // Closes now, so that a failing close is seen: ::close's result, errno set on failure.
    int close() noexcept;

  private:
    int fd_ = -1;
};

// Writes all of `bytes`, again after an interrupted or partial write: 0, or the errno of
// the write that failed, which errno then holds as well.
int write_all(int fd, std::string_view bytes);

}  // namespace lorvane::runtime
