#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

namespace lorvane::test {

// Another process holding a lock until this object dies: python3 runs `script` (which
// must not contain a single quote) with the path as its argument, then waits for its
// standard input to close.
class OtherProcess {
  public:
    OtherProcess(const std::string& script, const std::filesystem::path& path)
        : ready_(path.string() + ".held") {
        const std::string command = "python3 -c '" + script +
                                    "\nimport pathlib, sys\npathlib.Path(sys.argv[2]).touch()\n"
                                    "sys.stdin.read()' '" +
                                    path.string() + "' '" + ready_.string() + "'";
        // Close-on-exec, so a child started meanwhile cannot keep the pipe, and the lock,
        // open after this object dies.
        pipe_ = ::popen(command.c_str(), "we");
        if (pipe_ == nullptr)
            throw std::runtime_error("could not start python3");
        for (int i = 0; i < 3000 && !std::filesystem::exists(ready_); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!std::filesystem::exists(ready_))
            throw std::runtime_error("the other process never took its lock");
    }
    ~OtherProcess() {
        ::pclose(pipe_);
        std::filesystem::remove(ready_);
    }
    OtherProcess(const OtherProcess&) = delete;
    OtherProcess& operator=(const OtherProcess&) = delete;

  private:
    std::filesystem::path ready_;
    std::FILE* pipe_ = nullptr;
};

// A write transaction open on the database, in the database's own journal mode.
inline constexpr const char* kHoldWrite =
    "import sqlite3, sys\n"
    "db = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
    "db.execute(\"BEGIN IMMEDIATE\")\n"
    "db.execute(\"CREATE TABLE held (x)\")";

// The BM25 folder's writer lock, as a writer in another process holds it.
inline constexpr const char* kHoldFlock =
    "import fcntl, sys\n"
    "lock = open(sys.argv[1], \"a\")\n"
    "fcntl.flock(lock, fcntl.LOCK_EX)";

}  // namespace lorvane::test
