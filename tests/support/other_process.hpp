#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

namespace lorvane::test {

// Another process holding a lock until this object dies: python3 runs `script` (which
// must not contain a single quote) with the path as its argument, then waits for its
// standard input to close.
class OtherProcess {
  public:
    OtherProcess(const std::string& script, const std::filesystem::path& path);
    ~OtherProcess();
    OtherProcess(const OtherProcess&) = delete;
    OtherProcess& operator=(const OtherProcess&) = delete;

  private:
    std::filesystem::path ready_;
    std::FILE* pipe_ = nullptr;
};

// The BM25 folder's writer lock, as a writer in another process holds it.
inline constexpr const char* kHoldFlock =
    "import fcntl, sys\n"
    "lock = open(sys.argv[1], \"a\")\n"
    "fcntl.flock(lock, fcntl.LOCK_EX)";

}  // namespace lorvane::test
