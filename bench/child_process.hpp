#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace lorvane::bench {

struct ChildRun {
    double seconds = 0;
    double peak_rss_mb = 0;
    double value = 0;
};

// Runs `body` in a child process: its wall time, its peak resident set and the figure it
// returns. GNU OpenMP cannot run in a child forked after the parent used it, so every step
// that runs the index's parallel loops runs in a child.
inline ChildRun in_child_figure(const std::function<double()>& body) {
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) {
        std::exit(1);
    }
    const auto started = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_ends[0]);
        try {
            double value = body();
            if (::write(pipe_ends[1], &value, sizeof value) != sizeof value) {
                std::_Exit(1);
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            std::_Exit(1);
        }
        std::_Exit(0);
    }
    ::close(pipe_ends[1]);
    ChildRun run;
    if (::read(pipe_ends[0], &run.value, sizeof run.value) != sizeof run.value) {
        run.value = -1;
    }
    ::close(pipe_ends[0]);
    int status = 0;
    rusage usage{};
    if (child < 0 || ::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "the benchmark's child process failed\n");
        std::exit(1);
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    run.seconds = took.count();
    run.peak_rss_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
    return run;
}

// The same for a body that returns no figure.
inline ChildRun in_child(const std::function<void()>& body) {
    return in_child_figure([&] {
        body();
        return 0.0;
    });
}

struct ProcessRun {
    double wall = 0;
    double cpu = 0;  // user and system, all threads
    double peak_rss_mb = 0;
};

// Runs `program` with `args` in the environment `env`, its output to /dev/null; throws
// when it fails.
inline ProcessRun run_process(const std::filesystem::path& program,
                              const std::vector<std::string>& args, std::vector<std::string> env) {
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::FILE* null = std::freopen("/dev/null", "w", stdout);
        (void)null;
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error(program.string() + " failed");
    }
    const auto seconds = [](const timeval& t) {
        return double(t.tv_sec) + double(t.tv_usec) / 1e6;
    };
    ProcessRun run;
    run.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    run.cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    run.peak_rss_mb = double(usage.ru_maxrss) / 1024.0;
    return run;
}

}  // namespace lorvane::bench
