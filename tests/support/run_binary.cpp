/*
 * Runs a program to its end as a child process with pipes on its three standard streams, and
 * returns what it wrote together with its exit code. The parent forks, drops the pipe ends that
 * belong to the child, moves input and output in one poll loop until both outputs are closed, then
 * reaps the child. The lorvane variants only choose the program and its arguments.
 */
#include "support/run_binary.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace lorvane::test {

namespace {

// Owns both ends of a pipe; -1 marks a closed end, so an explicit close and the destructor can
// follow each other. Close-on-exec keeps these descriptors out of the new program, while the
// copies made by dup2 stay open there.
struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() {
        if (pipe2(fd, O_CLOEXEC) != 0) {
            throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
        }
    }
    ~Pipe() {
        close_read();
        close_write();
    }
    void close_read() {
        if (fd[0] >= 0) {
            ::close(fd[0]);
            fd[0] = -1;
        }
    }
    void close_write() {
        if (fd[1] >= 0) {
            ::close(fd[1]);
            fd[1] = -1;
        }
    }
};

}  // namespace

RunResult run_binary(const std::filesystem::path& program, const RunOptions& options) {
    std::vector<std::string> argv_text{program.string()};
    argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
    // These pointers reach into argv_text, which must not change once they are taken; execve needs
    // the closing null.
    std::vector<char*> argv;
    for (auto& a : argv_text) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (const auto& [key, value] : options.env) {
        env_text.push_back(key + "=" + value);
    }
    std::vector<char*> envp;
    for (auto& e : env_text) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    Pipe in, out, err;
    const pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    if (pid == 0) {
        dup2(in.fd[0], 0);
        dup2(out.fd[1], 1);
        dup2(err.fd[1], 2);
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) {
            _exit(126);
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    in.close_read();
    out.close_write();
    // A write end left open here would keep read from reporting end of file, and the loop would
    // never finish.
    err.close_write();

    // Feed stdin and drain both outputs together, so no pipe fills up and blocks the child.
    signal(SIGPIPE, SIG_IGN);
    RunResult result;
    std::size_t written = 0;
    if (options.input.empty()) {
        in.close_write();
    }
    while (out.fd[0] >= 0 || err.fd[0] >= 0) {
        // poll ignores negative descriptors and sets their revents to 0, so closed ends can keep
        // their slots.
        pollfd fds[3] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}, {in.fd[1], POLLOUT, 0}};
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (fds[2].revents != 0) {
            const ssize_t n =
                ::write(in.fd[1], options.input.data() + written, options.input.size() - written);
            written += n > 0 ? static_cast<std::size_t>(n) : 0;
            // Closing gives the child end of file on stdin; a failed write, such as EPIPE, also
            // ends the feeding.
            if (n < 0 || written == options.input.size()) {
                in.close_write();
            }
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                (i == 0 ? out : err).close_read();
            }
        }
    }
    in.close_write();
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by SIGKILL (9) gives 137.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

RunResult run_lorvane(const RunOptions& options) {
    return run_binary(LORVANE_BINARY, options);
}

RunResult run_lorvane_to_full_disk(RunOptions options) {
    // After -c and the script, sh takes the binary as $0 and the caller's arguments as "$@".
    options.args.insert(options.args.begin(),
                        {"-c", "exec \"$0\" \"$@\" > /dev/full", LORVANE_BINARY});
    return run_binary("/bin/sh", options);
}

}  // namespace lorvane::test
