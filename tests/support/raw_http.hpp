#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace lorvane::test {

// One TCP connection to 127.0.0.1 that sends exactly the bytes it is given, for requests no
// ordinary client would send (split heads, odd framing, idle or slow connections).
class RawConnection {
  public:
    explicit RawConnection(int port);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return fd_ >= 0; }
    // False once the peer has closed or reset the connection.
    bool send(const std::string& bytes);
    // One whole reply (head and a Content-Length body), or none when the connection ended
    // or `wait` passed first.
    std::optional<std::string> read_reply(
        std::chrono::milliseconds wait = std::chrono::seconds(30));
    // Everything until the server closes the connection or `wait` passes.
    std::string read_all(std::chrono::milliseconds wait);
    // True when the server closed the connection within `wait` (what it sent before is
    // dropped).
    bool closed_within(std::chrono::milliseconds wait);

  private:
    int fd_ = -1;
    std::string pending_;
};

// `idle` connections that send nothing and `trickling` ones that send a request head one
// byte every half second (never finishing it), open while the guard lives.
class SlowClients {
  public:
    SlowClients(int port, int idle, int trickling);
    ~SlowClients();
    SlowClients(const SlowClients&) = delete;
    SlowClients& operator=(const SlowClients&) = delete;

    // How many of them connected.
    std::size_t connected() const;

  private:
    std::vector<std::unique_ptr<RawConnection>> idle_;
    std::vector<std::unique_ptr<RawConnection>> trickling_;
    std::mutex mutex_;
    std::condition_variable stop_changed_;
    bool stop_ = false;
    std::thread thread_;
};

// The number of threads of process `pid`.
std::size_t thread_count(int pid);

// The value of the header `name` (exact case) in a raw reply, or none.
std::optional<std::string> reply_header(const std::string& reply, const std::string& name);
// The status code of a raw reply, or 0.
int reply_status(const std::string& reply);

// Raises this process's soft limit on open files to its hard limit.
void raise_open_file_limit();

}  // namespace lorvane::test
