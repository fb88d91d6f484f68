#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace lorvane::test {

struct RunResult {
    int exit_code = -1;  // 128 + the signal when the program was killed
    std::string out;
    std::string err;
};

struct RunOptions {
    std::vector<std::string> args;           // after the program path
    std::map<std::string, std::string> env;  // the program's whole environment
    std::filesystem::path cwd;               // empty: the current folder
    std::string input;                       // written to the program's stdin
};

// Runs `program` to completion and captures its output and exit code.
RunResult run_binary(const std::filesystem::path& program, const RunOptions& options);

// The built lorvane binary.
RunResult run_lorvane(const RunOptions& options);
// The same with its stdout on /dev/full, where every write fails.
RunResult run_lorvane_to_full_disk(RunOptions options);

}  // namespace lorvane::test
