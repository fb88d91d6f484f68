#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mcp/agent_notes.hpp"
#include "support/temp_dir.hpp"

namespace lorvane::mcp::test {

namespace fs = std::filesystem;

// 2025-03-07 09:05:41.250 UTC.
inline const Instant kInstant = Instant(std::chrono::milliseconds(1'741'338'341'250LL));

// A vault in a fresh folder, local time pinned to UTC so names and stamps read literally.
class WriteTest : public ::testing::Test {
  protected:
    WriteTest() {
        if (const char* tz = std::getenv("TZ")) {
            saved_tz_ = tz;
        }
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        fs::create_directories(vault_);
    }
    ~WriteTest() override {
        if (saved_tz_) {
            ::setenv("TZ", saved_tz_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

    // Every entry under `folder`, relative to it, sorted.
    static std::vector<std::string> tree(const fs::path& folder) {
        std::vector<std::string> entries;
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            entries.push_back(fs::relative(entry.path(), folder).string());
        }
        std::sort(entries.begin(), entries.end());
        return entries;
    }

    lorvane::test::TempDir dir_;
    fs::path vault_ = dir_ / "vault";
    std::optional<std::string> saved_tz_;
};

// The text after "RESULT:" on the child's line, as a child test prints it.
inline std::string child_result(const std::string& output) {
    const std::size_t at = output.find("RESULT:");
    if (at == std::string::npos) {
        return "(no result line in: " + output + ")";
    }
    const std::size_t end = output.find('\n', at);
    return output.substr(at + 7, end == std::string::npos ? std::string::npos : end - at - 7);
}

// In a child that run_limited_child started for `name`, runs `body` with the child's
// folder during static initialisation, before any test, and ends the process; elsewhere
// does nothing. The body prints its outcome as one "RESULT:" line.
template <class Body>
int run_as_child(const char* name, Body body) {
    const char* child = std::getenv("LORVANE_WRITE_CHILD");
    const char* folder = std::getenv("LORVANE_CHILD_FOLDER");
    if (child == nullptr || folder == nullptr || std::string(child) != name) {
        return 0;
    }
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    body(fs::path(folder));
    std::fflush(stdout);
    ::_exit(0);
}

// Starts this program again as the child `name` (see run_as_child) on `folder`, its files
// unable to grow beyond `file_limit` bytes and SIGXFSZ ignored, so an oversized write
// fails instead of killing it. Returns the child's result line; its exit code lands in
// `exit_code`.
inline std::string run_limited_child(const std::string& name, const fs::path& folder,
                                     std::size_t file_limit, int& exit_code) {
    std::vector<std::string> environment{"LORVANE_WRITE_CHILD=" + name,
                                         "LORVANE_CHILD_FOLDER=" + folder.string()};
    for (char** e = environ; *e != nullptr; ++e) {
        environment.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (std::string& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::string program = "/proc/self/exe";
    char* argv[] = {program.data(), nullptr};

    int out[2];
    if (::pipe(out) != 0) {
        ADD_FAILURE() << "pipe failed";
        return {};
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        const rlimit limit{file_limit, file_limit};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ::signal(SIGXFSZ, SIG_IGN);
        ::execve(argv[0], argv, envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string output;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) {
        output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return child_result(output);
}

}  // namespace lorvane::mcp::test
