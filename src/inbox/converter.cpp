/*
 * Runs one converter process per document and turns its framed reply into text or an AppError. The
 * document and the write end of a pipe go to the child, the parent reads the pipe under a deadline
 * and a size cap, and then the child is reaped. Limits passed are reported before the exit status
 * is looked at, because a child killed for passing one also shows up as ended by a signal. The
 * reply is decoded only after an exit with status 0.
 */
#include "inbox/converter.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "convert/reply.hpp"
#include "domain/error.hpp"
#include "runtime/unique_fd.hpp"

namespace lorvane::inbox {

namespace fs = std::filesystem;
using domain::AppError;
using Clock = std::chrono::steady_clock;

namespace {

// Whole seconds are shown as seconds and the rest as milliseconds: 60000 ms gives "60 s", 1500 ms
// gives "1500 ms".
std::string duration_text(std::chrono::milliseconds duration) {
    const auto ms = duration.count();
    return ms % 1000 == 0 ? fmt::format("{} s", ms / 1000) : fmt::format("{} ms", ms);
}

// Only exact multiples of 1048576 are shown in MiB: 33554432 gives "32 MiB", 1000000 gives
// "1000000 bytes".
std::string size_text(std::uint64_t bytes) {
    return bytes % (1u << 20) == 0 ? fmt::format("{} MiB", bytes >> 20)
                                   : fmt::format("{} bytes", bytes);
}

AppError stopped(std::string_view why) {
    return AppError::invalid(fmt::format("the converter stopped: {}", why));
}

// The spawn's attributes and file actions, released however the spawn ends.
struct SpawnSetup {
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    SpawnSetup() {
        posix_spawnattr_init(&attributes);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// A started converter: killed with its whole group and reaped when it is dropped unreaped.
class Child {
  public:
    explicit Child(pid_t pid) : pid_(pid) {}
    // Runs unreaped when collecting the reply throws; without it the converter would run on and
    // then stay a zombie.
    ~Child() {
        if (!reaped_) {
            kill();
            wait();
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // The negative pid addresses the process group, whose id is the child's pid because the spawn
    // asks for group 0. Call it before wait(), since a reaped pid may be given to another process.
    void kill() const {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);  // in case it never reached its own group
    }
    // Blocks until the child ends, retrying when a signal interrupts the call, and returns the raw
    // status for the W* macros. Setting reaped_ keeps the destructor from signalling a pid that is
    // no longer ours.
    int wait() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
        return status;
    }

  private:
    pid_t pid_;
    bool reaped_ = false;
};

Child spawn_converter(const ConverterOptions& options, int fd, std::string_view extension,
                      int reply_fd) {
    const fs::path program =
        options.program.empty() ? default_converter_program() : options.program;
    SpawnSetup setup;
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    // Blocked and ignored signals survive an exec, so both are reset here; otherwise the child
    // would inherit this thread's mask and this process's ignored signals.
    posix_spawnattr_setflags(
        &setup.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&setup.attributes, 0);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setsigdefault(&setup.attributes, &all);
    // File actions run in the order they are added. The two dup2 calls must precede the closefrom,
    // which closes every descriptor from 3 up, their sources included.
    posix_spawn_file_actions_adddup2(&setup.actions, fd, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, reply_fd, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
    posix_spawn_file_actions_addchdir_np(&setup.actions, "/");

    // argv points into these strings, so they have to live until posix_spawn returns.
    const std::string extension_arg(extension);
    const std::string address_space = std::to_string(options.address_space_bytes);
    const std::string cpu = std::to_string(std::max<std::uint64_t>(options.cpu_seconds, 1));
    std::string program_arg = program.string();
    char* argv[] = {program_arg.data(), const_cast<char*>(extension_arg.c_str()),
                    const_cast<char*>(address_space.c_str()), const_cast<char*>(cpu.c_str()),
                    nullptr};
    char* envp[] = {nullptr};
    pid_t pid = 0;
    if (const int rc =
            posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv, envp);
        rc != 0) {
        // posix_spawn returns the error number instead of setting errno.
        throw AppError::io(program, std::string(::strerror(rc)));
    }
    return Child(pid);
}

// What the parent saw of the child: the bytes it read and why it stopped reading.
struct Collected {
    std::string bytes;
    bool timed_out = false;
    bool too_long = false;
};

// Reads the reply until the child ends, the deadline passes, or the reply announces or
// brings more than the cap; kills the child's group in the last two cases.
Collected collect(Child& child, int reply_fd, const ConverterOptions& options) {
    Collected got;
    // Readable once the child has ended, so its end is awaited with the deadline too.
    const runtime::UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));
    if (!exited) {
        throw AppError::io("converter process", std::string(::strerror(errno)));
    }
    const Clock::time_point deadline = Clock::now() + options.deadline;
    // The cap on raw bytes includes the header, so a text of exactly max_text_bytes still passes.
    const std::uint64_t most = convert::kReplyHeaderBytes + options.max_text_bytes;
    bool pipe_open = true;
    bool child_done = false;
    char buffer[64 * 1024];
    // Both ends are awaited: bytes may still sit in the pipe after the child has exited, and a
    // closed pipe does not mean that it has exited.
    while (pipe_open || !child_done) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Tested on every turn, so a child that keeps sending small pieces cannot push the
        // deadline back.
        if (left.count() <= 0) {
            got.timed_out = true;
            child.kill();
            return got;
        }
        // poll ignores an entry with a negative descriptor. Once a side has finished it must be
        // masked this way, or its lasting readiness would make the loop spin.
        pollfd fds[2] = {{pipe_open ? reply_fd : -1, POLLIN, 0},
                         {child_done ? -1 : exited.get(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) {
            throw AppError::io("converter reply", std::string(::strerror(errno)));
        }
        if (fds[1].revents != 0) {
            child_done = true;
        }
        // Any event leads to a read, not just POLLIN: a closed, empty pipe reports POLLHUP alone,
        // and the read then returns 0.
        if (pipe_open && fds[0].revents != 0) {
            const ssize_t n = ::read(reply_fd, buffer, sizeof buffer);
            if (n < 0 && errno != EINTR && errno != EAGAIN) {
                throw AppError::io("converter reply", std::string(::strerror(errno)));
            }
            if (n == 0) {
                pipe_open = false;
            } else if (n > 0) {
                got.bytes.append(buffer, static_cast<std::size_t>(n));
            }
            // Parsed again after each read so that an oversized reply is refused early: with a 32
            // MiB cap, a header announcing 33 MiB ends the child before that text is read.
            const auto header = convert::parse_reply_header(got.bytes);
            if (got.bytes.size() > most || (header && header->length > options.max_text_bytes)) {
                got.too_long = true;
                child.kill();
                return got;
            }
        }
    }
    return got;
}

std::string signal_name(int signal) {
    // The abbreviation comes without its prefix, "SEGV" for SIGSEGV, and is null for an unknown
    // signal number.
    const char* abbreviation = ::sigabbrev_np(signal);
    return abbreviation ? fmt::format("SIG{}", abbreviation) : fmt::format("signal {}", signal);
}

}  // namespace

fs::path default_converter_program() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return (ec ? fs::path() : self.parent_path()) / "lorvane-convert";
}

std::string convert_in_child(const ConverterOptions& options, int fd, std::string_view extension,
                             const fs::path& source) {
    int pipe_fds[2];
    // Close-on-exec keeps programs started by other threads from inheriting the write end, which
    // would hold back the end of file; the child's dup2 copy on standard output does not carry the
    // flag.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        throw AppError::io("converter reply", std::string(::strerror(errno)));
    }
    runtime::UniqueFd reply_read(pipe_fds[0]);
    runtime::UniqueFd reply_write(pipe_fds[1]);
    Child child = spawn_converter(options, fd, extension, reply_write.get());
    reply_write.close();  // so the child's end alone holds the pipe open

    const Collected got = collect(child, reply_read.get(), options);
    // By now the child has ended or been sent SIGKILL, so this wait is short.
    const int status = child.wait();
    if (got.too_long) {
        throw AppError::invalid(
            fmt::format("the converted text exceeds {}", size_text(options.max_text_bytes)));
    }
    if (got.timed_out) {
        throw stopped(fmt::format("took longer than {}", duration_text(options.deadline)));
    }
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        if (signal == SIGXCPU) {
            throw stopped(
                fmt::format("used more than {} s of processor time", options.cpu_seconds));
        }
        throw stopped(fmt::format("killed by {}", signal_name(signal)));
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (code == convert::kExitOutOfMemory) {
        throw stopped("exceeded its memory limit");
    }
    if (code != 0) {
        throw stopped(fmt::format("exited with status {}", code));
    }
    const auto header = convert::parse_reply_header(got.bytes);
    // The size must match exactly, so a reply cut short and one with extra bytes are both refused:
    // a length of 10 needs the header plus 10 bytes.
    if (!header || got.bytes.size() != convert::kReplyHeaderBytes + header->length) {
        throw stopped("its reply was incomplete");
    }
    std::string payload = got.bytes.substr(convert::kReplyHeaderBytes);
    switch (header->tag) {
        case convert::ReplyTag::Text:
            return payload;
        case convert::ReplyTag::InvalidError:
            throw AppError::invalid(std::move(payload));
        case convert::ReplyTag::IoError:
            throw AppError::io(source, std::move(payload));
        // Leaves the switch for the throw below, so that every path out of the function returns or
        // throws.
        case convert::ReplyTag::ConfigError:
            break;
    }
    throw AppError::config(std::move(payload));
}

}  // namespace lorvane::inbox
