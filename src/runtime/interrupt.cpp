/*
 * Turns SIGINT into an ordinary function call on a separate thread. The constructor opens a pipe,
 * publishes its write end in a process-wide atomic, installs the handler and starts a relay thread
 * that blocks reading the other end. The handler and the destructor write different bytes to that
 * one pipe, which is how the relay tells a signal from shutdown.
 */
#include "runtime/interrupt.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <utility>

namespace lorvane::runtime {

namespace {

constexpr char kInterrupt = 'i';
constexpr char kQuit = 'q';

// -1 means no listener, and the handler then writes nothing. Lock-free because a handler must not
// wait on a lock that the interrupted thread may hold.
std::atomic<int> g_interrupt_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

void on_sigint(int) {
    // The write may change errno, which the interrupted code could be about to read.
    const int saved = errno;
    const int fd = g_interrupt_fd.load();
    if (fd >= 0) {
        const char byte = kInterrupt;
        [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    }
    errno = saved;
}

[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

InterruptListener::InterruptListener(std::function<void()> on_interrupt) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        fail("could not create the interrupt pipe");
    }
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    g_interrupt_fd.store(write_fd_);

    struct sigaction action = {};
    action.sa_handler = on_sigint;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    const auto undo = [&](bool restore) {
        if (restore) {
            ::sigaction(SIGINT, &previous_, nullptr);
        }
        g_interrupt_fd.store(-1);
        ::close(read_fd_);
        ::close(write_fd_);
    };
    if (::sigaction(SIGINT, &action, &previous_) != 0) {
        // Kept because the close calls in `undo` may overwrite errno.
        const int error = errno;
        undo(false);
        throw std::system_error(error, std::generic_category(),
                                "could not install the interrupt handler");
    }
    try {
        relay_ = std::thread([fd = read_fd_, on_interrupt = std::move(on_interrupt)] {
            for (;;) {
                char byte = 0;
                const ssize_t got = ::read(fd, &byte, 1);
                if (got < 0 && errno == EINTR) {
                    continue;
                }
                if (got <= 0 || byte == kQuit) {
                    return;
                }
                on_interrupt();
            }
        });
    } catch (...) {
        undo(true);
        throw;
    }
}

InterruptListener::~InterruptListener() {
    ::sigaction(SIGINT, &previous_, nullptr);
    g_interrupt_fd.store(-1);
    const char byte = kQuit;
    while (::write(write_fd_, &byte, 1) < 0 && errno == EINTR) {
    }
    // Waits for a callback still running, and keeps the pipe open until the relay has stopped
    // reading it.
    relay_.join();
    ::close(read_fd_);
    ::close(write_fd_);
}

}  // namespace lorvane::runtime
