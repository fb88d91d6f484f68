/*
 * Starts a python3 child that takes a lock and keeps it while a pipe to its standard input stays
 * open.
 */
#include "support/other_process.hpp"

#include <chrono>
#include <stdexcept>
#include <thread>

namespace lorvane::test {

namespace fs = std::filesystem;

OtherProcess::OtherProcess(const std::string& script, const fs::path& path)
    : ready_(path.string() + ".held") {
    // The marker file is touched only after the script has run, so its presence means the lock is
    // held.
    const std::string command = "python3 -c '" + script +
                                "\nimport pathlib, sys\npathlib.Path(sys.argv[2]).touch()\n"
                                "sys.stdin.read()' '" +
                                path.string() + "' '" + ready_.string() + "'";
    pipe_ = ::popen(command.c_str(), "w");
    if (pipe_ == nullptr) {
        throw std::runtime_error("could not start python3");
    }
    // Waits up to 3,000 times 10 ms, about 30 seconds.
    for (int i = 0; i < 3000 && !fs::exists(ready_); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!fs::exists(ready_)) {
        throw std::runtime_error("the other process never took its lock");
    }
}

// Closing the pipe ends the child's read, and pclose waits for its exit.
OtherProcess::~OtherProcess() {
    ::pclose(pipe_);
    fs::remove(ready_);
}

}  // namespace lorvane::test
