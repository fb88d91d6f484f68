#pragma once

#include <signal.h>

#include <functional>
#include <thread>

// Ctrl+C for a command that stops gracefully. The signal handler only writes to a pipe,
// so it may run on whichever thread takes the signal; a relay thread reads the pipe and
// calls back. Nothing is blocked process-wide. The handler is reset to the default action
// as it runs, so a second Ctrl+C ends the process at once.
namespace lorvane::runtime {

class InterruptListener {
  public:
    // Installs the SIGINT handler and starts the relay, which calls `on_interrupt` once
    // per signal. Throws std::system_error when that cannot be done; nothing stays
    // installed then. One listener at a time.
    explicit InterruptListener(std::function<void()> on_interrupt);
    // Puts back the action found at the start and stops the relay.
    ~InterruptListener();
    InterruptListener(const InterruptListener&) = delete;
    InterruptListener& operator=(const InterruptListener&) = delete;

  private:
    int read_fd_ = -1;
    int write_fd_ = -1;
    struct sigaction previous_ = {};
    std::thread relay_;
};

}  // namespace lorvane::runtime
