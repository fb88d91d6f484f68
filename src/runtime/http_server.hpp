#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/http_message.hpp"

namespace lorvane::runtime {

// What a loopback server serves. `screen` runs on the I/O thread as soon as a request's
// head is in and before any of its body is read, so it must not block; a reply from it
// answers the request and ends the connection. `handle` runs on a worker thread with the
// whole request and may block (an engine lock, an LLM call); an exception from it becomes
// an empty 500 reply.
struct HttpService {
    std::size_t body_cap = 0;    // longer bodies, chunked or not, get 413
    std::string body_too_large;  // that 413 reply's plain text
    std::function<std::optional<HttpResponse>(const HttpRequest&)> screen;
    std::function<HttpResponse(const HttpRequest&)> handle;
};

// The bounds no honest client meets. Each has its own outcome: a head that is late gets
// 408, one that is too long 431; a late body 408; an idle connection (before its first
// request or between two) is closed; past `max_connections` the longest-idle connection is
// closed to make room, and without an idle one the new connection is refused.
struct HttpLimits {
    std::chrono::milliseconds head_timeout{10'000};  // from the request's first byte
    std::chrono::milliseconds body_timeout{30'000};  // from the end of the head
    std::chrono::milliseconds idle_timeout{5'000};
    std::chrono::milliseconds write_timeout{30'000};
    std::size_t head_bytes = 64 * 1024;
    std::size_t max_connections = 512;
    std::size_t workers = 0;  // 0: one per processor, at least 16
};

// An HTTP/1.1 server: one thread (the caller of `run`) runs the event loop that accepts,
// reads, times out and writes every connection; handlers run on a fixed pool of workers,
// so neither a slow client nor a slow handler holds up any other connection, and the
// number of threads does not grow with the connections. Every reply states one
// connection rule: "Connection: close", or "Connection: keep-alive" with its time-out.
class HttpServer {
  public:
    explicit HttpServer(HttpService service, HttpLimits limits = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Listens on "host:port" (see resolve_listen_address), each resolved address in turn,
    // with SO_REUSEADDR only. Returns the port bound. Throws domain::AppError Io naming the
    // address text with the last system error when none binds.
    int bind(std::string_view address);

    // Serves on the calling thread until `stop`. Throws domain::AppError Io when the
    // listener fails for good.
    void run();

    // Ends `run` from any thread; connections are closed, running handlers finish.
    void stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace lorvane::runtime
