/*
 * Serves HTTP/1.1 on one I/O thread while a pool of workers runs the request handlers. An accepted
 * socket becomes a Connection that collects bytes, parses them, may answer from the head alone,
 * hands the complete request to a worker, writes the reply and then starts over or closes. One
 * timer per connection bounds the state it is in, except while a worker is busy with its request.
 * `bind` has to succeed before `run`, which blocks until `stop` or a lasting accept failure ends
 * the loop.
 */
#include "runtime/http_server.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "domain/error.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/loopback_http.hpp"

namespace lorvane::runtime {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// How long a closing connection keeps reading (and dropping) what the client still sends,
// so that closing with input unread does not reset the connection before the client has
// read the reply.
constexpr std::chrono::milliseconds kLinger{2'000};
// The most one read takes; a larger request arrives over several turns of the loop.
constexpr std::size_t kReadChunk = 16 * 1024;

bool same_text_ignoring_case(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        // The casts matter: std::tolower is undefined for a negative char.
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

// The header lines of a head the parser accepted, values as sent: only the one blank that
// conventionally follows the colon is dropped. None for a folded line.
std::optional<HttpHeaders> split_head(std::string_view head) {
    HttpHeaders headers;
    // Skips the request line, which is not a header.
    std::size_t pos = head.find('\n');
    pos = pos == std::string_view::npos ? head.size() : pos + 1;
    while (pos < head.size()) {
        std::size_t end = head.find('\n', pos);
        if (end == std::string_view::npos) {
            end = head.size();
        }
        std::string_view line = head.substr(pos, end - pos);
        pos = end + 1;
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        if (line.empty()) {
            break;
        }
        const std::size_t colon = line.find(':');
        if (line.front() == ' ' || line.front() == '\t' || colon == std::string_view::npos) {
            return std::nullopt;
        }
        // "Host:  a" with two blanks gives the value " a": one blank goes, the other is part of
        // what the client sent.
        std::string_view value = line.substr(colon + 1);
        if (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
            value.remove_prefix(1);
        }
        headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
    }
    return headers;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// "%XX" escapes decoded; a "%" without two hexadecimal digits stays as it is.
std::string percent_decoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text, so "a%4" passes unchanged. "%41" gives 4 * 16 + 1
        // = 65, the letter "A", and the index skips the two digits.
        if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
            hex_digit(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The parser refuses control bytes in header values, where the routes want to see them
// (a session token holding one is answered as missing, not as a malformed request): it
// reads a copy with them masked, the routes get the bytes as sent. The request line keeps
// its own.
std::string with_controls_masked(std::string_view input) {
    // Masking replaces bytes one for one and never changes the length, so a byte count the parser
    // reports for the copy also holds for the original input.
    std::string out(input);
    const std::size_t first_line = out.find('\n');
    if (first_line == std::string::npos) {
        return out;
    }
    for (std::size_t i = first_line + 1; i < out.size(); ++i) {
        const auto byte = static_cast<unsigned char>(out[i]);
        // Line ends and tabs are left alone because the parser needs them to find the structure of
        // the head.
        if ((byte < 0x20 && byte != '\r' && byte != '\n' && byte != '\t') || byte == 0x7f) {
            out[i] = ' ';
        }
    }
    return out;
}

// Sockets stay out of child processes (a converter run while a request is served).
void close_on_exec(int fd) {
    ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

HttpResponse plain_reply(int status, std::string text) {
    HttpResponse reply;
    reply.status = status;
    if (!text.empty()) {
        reply.set_content(std::move(text), "text/plain; charset=utf-8");
    }
    // These replies answer requests that were not read to their end, so the connection cannot be
    // used for another one.
    reply.close = true;
    return reply;
}

class Connection;

// The loop's state; the I/O thread alone touches it, but for `workers`.
struct ServerLoop {
    HttpService service;
    HttpLimits limits;
    asio::io_context io{1};
    // The acceptor and the timer are built on `io`, so they have to be declared after it.
    tcp::acceptor acceptor{io};
    asio::steady_timer accept_pause{io};
    // A std::list keeps iterators valid while other entries come and go, which lets a connection
    // remove itself through its stored iterator.
    std::list<std::shared_ptr<Connection>> connections;
    std::array<char, kReadChunk> read_buffer;  // every read goes here first, on the loop
    std::optional<domain::AppError> failure;
    bool stopping = false;
    // Declared last: its workers are joined before anything they post to goes away.
    std::unique_ptr<BlockingPool> workers;

    ServerLoop(HttpService s, HttpLimits l) : service(std::move(s)), limits(l) {
        std::size_t count = limits.workers;
        // Zero means the server picks: 8 processors give 16 workers, 32 give 32. The lower bound
        // keeps handlers that block from using up a small machine's few workers.
        if (count == 0) {
            count = std::max<std::size_t>(16, std::thread::hardware_concurrency());
        }
        workers = std::make_unique<BlockingPool>(count);
    }

    void accept();
    void admit(tcp::socket socket);
    void close_all();
};

// One client connection. Everything but `handle` runs on the I/O thread, so its state
// needs no lock; the worker's reply comes back through a post to that thread.
class Connection : public std::enable_shared_from_this<Connection> {
  public:
    // A request goes Idle, Head, Body, Busy, Writing, then back to Idle or on to Lingering. Body
    // is skipped when the head announces none, and a refusal jumps from Head or Body straight to
    // Writing. Closed is final.
    enum class State { Idle, Head, Body, Busy, Writing, Lingering, Closed };

    Connection(ServerLoop& server, tcp::socket socket)
        : server_(server), socket_(std::move(socket)), timer_(server.io) {}

    // Call only once a shared_ptr owns the object and its list entry exists: the handlers started
    // here use shared_from_this, and `close` erases through `self`.
    void start(std::list<std::shared_ptr<Connection>>::iterator self) {
        self_ = self;
        boost::system::error_code ignored;
        // Without this, a read after a false readiness signal would stall the whole loop.
        socket_.non_blocking(true, ignored);
        next_request();
    }

    State state() const { return state_; }
    Clock::time_point idle_since() const { return idle_since_; }

    void close() {
        if (state_ == State::Closed) {
            return;
        }
        // Set before the socket closes, so the handlers that the closing aborts see Closed and
        // return. It also makes a second `close` do nothing.
        state_ = State::Closed;
        boost::system::error_code ignored;
        socket_.close(ignored);
        timer_.cancel();
        // The last owner may be this list entry; the handlers still queued hold their own.
        auto keep = shared_from_this();
        server_.connections.erase(self_);
    }

  private:
    void next_request() {
        state_ = State::Idle;
        idle_since_ = Clock::now();
        // A Beast parser handles a single message, so each request gets a new one with its limits
        // set again.
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(server_.limits.head_bytes));
        parser_->body_limit(server_.service.body_cap);
        request_ = HttpRequest{};
        arm(server_.limits.idle_timeout);
        // Bytes of a following request may have come along with the last one. They have already
        // left the socket, so waiting for it to become readable could wait for nothing.
        if (!input_.empty()) {
            begin_head();
            parse();
        } else {
            read();
        }
    }

    void begin_head() {
        state_ = State::Head;
        // Armed once, when the head begins, and not again by later reads: a client sending a byte
        // at a time does not gain time.
        arm(server_.limits.head_timeout);
    }

    void arm(std::chrono::milliseconds after) {
        timer_.expires_after(after);
        // Setting a new expiry cannot recall a handler that is already queued as expired. That one
        // carries the old number, say 5 while the current one is 6, and is ignored.
        const unsigned generation = ++generation_;
        timer_.async_wait([self = shared_from_this(), generation](boost::system::error_code ec) {
            if (!ec && generation == self->generation_) {
                self->on_timeout();
            }
        });
    }

    void disarm() {
        ++generation_;
        timer_.cancel();
    }

    void on_timeout() {
        switch (state_) {
            case State::Head:
            case State::Body:
                // Sent outside the Busy state, this reply also closes the connection.
                respond(plain_reply(408, "the request did not arrive in time"));
                break;
            case State::Idle:
            case State::Busy:  // never armed while busy
            case State::Writing:
            case State::Lingering:
                close();
                break;
            case State::Closed:
                break;
        }
    }

    // Waits for input, then reads it into the loop's one buffer: an idle connection holds
    // no buffer of its own.
    void read() {
        socket_.async_wait(
            tcp::socket::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
                if (self->state_ == State::Closed) {
                    return;
                }
                if (ec) {
                    self->close();
                    return;
                }
                // The buffer is shared by all connections. That works because `on_read` copies or
                // drops the bytes before the loop runs another handler.
                auto& buffer = self->server_.read_buffer;
                const std::size_t n = self->socket_.read_some(asio::buffer(buffer), ec);
                // Readiness can be reported with nothing to read; the wait is simply repeated.
                if (ec == asio::error::would_block) {
                    self->read();
                    return;
                }
                self->on_read(ec, std::string_view(buffer.data(), n));
            });
    }

    void on_read(boost::system::error_code ec, std::string_view data) {
        if (state_ == State::Closed) {
            return;
        }
        // The client closing its end arrives here too, as an end-of-file error.
        if (ec) {
            close();
            return;
        }
        if (state_ == State::Lingering) {
            // The bytes are dropped. This goes on until the client closes or the linger timer
            // fires.
            read();
            return;
        }
        input_.append(data);
        if (state_ == State::Idle) {
            begin_head();
        }
        parse();
    }

    void parse() {
        while (!input_.empty()) {
            // Remembered from before the call, so the turn in which the head becomes complete can
            // be recognised below.
            const bool head_was_done = parser_->is_header_done();
            boost::system::error_code ec;
            std::size_t used = 0;
            if (head_was_done) {
                // Body bytes go in unmasked, because the handler must receive them exactly as
                // sent.
                used = parser_->put(asio::buffer(input_), ec);
            } else {
                const std::string head = with_controls_masked(input_);
                used = parser_->put(asio::buffer(head), ec);
            }
            // Only means that the input so far is incomplete, so it is not treated as a failure.
            if (ec == http::error::need_more) {
                ec = {};
            }
            if (ec) {
                refuse(ec);
                return;
            }
            if (!head_was_done && parser_->is_header_done()) {
                // Taken from the original input, not the masked copy. The parser stops after the
                // head even if body bytes are already there, so `used` covers the head alone and
                // the next turn feeds the rest.
                std::optional<HttpHeaders> headers =
                    split_head(std::string_view(input_).substr(0, used));
                input_.erase(0, used);
                if (!headers) {
                    respond(plain_reply(400, ""));
                    return;
                }
                if (!on_head(std::move(*headers))) {
                    return;
                }
            } else {
                input_.erase(0, used);
            }
            // Whatever is left in `input_` belongs to the next request and waits there until this
            // one is answered.
            if (parser_->is_done()) {
                dispatch();
                return;
            }
            // Nothing was consumed, so another turn with the same bytes would loop forever; more
            // input is needed first.
            if (used == 0) {
                break;
            }
        }
        read();
    }

    // False when the request was answered from its head alone.
    bool on_head(HttpHeaders headers) {
        const auto& head = parser_->get();
        request_.method = std::string(head.method_string());
        request_.target = std::string(head.target());
        // The target is cut at "?" before decoding, so an escaped "%3F" stays part of the path:
        // "/a%3Fb?x=1" becomes "/a?b".
        request_.path =
            percent_decoded(std::string_view(request_.target).substr(0, request_.target.find('?')));
        request_.headers = std::move(headers);
        keep_alive_ = head.keep_alive();
        if (server_.service.screen) {
            // Runs on the I/O thread before any body is read, so a slow `screen` holds up all
            // connections.
            if (std::optional<HttpResponse> reply = server_.service.screen(request_)) {
                // An unread body may still follow, and its bytes would otherwise be taken for the
                // next request.
                reply->close = true;
                respond(std::move(*reply));
                return false;
            }
        }
        // No body is expected, so the Body state and its timer are skipped and `parse` dispatches
        // at once.
        if (parser_->is_done()) {
            return true;
        }
        state_ = State::Body;
        // One limit for the whole body, not restarted as parts of it arrive.
        arm(server_.limits.body_timeout);
        const std::string* expect = request_.header("Expect");
        if (expect != nullptr && same_text_ignoring_case(*expect, "100-continue")) {
            // Nothing else is being written now and the line is short, so it goes out at
            // once; writing it in line keeps it from ever overlapping the reply.
            boost::system::error_code ec;
            asio::write(socket_, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")),
                        ec);
            if (ec) {
                close();
                return false;
            }
        }
        return true;
    }

    void refuse(boost::system::error_code ec) {
        if (ec == http::error::body_limit) {
            // The text comes from the service, so the client is told about the limit in the
            // service's own words.
            respond(plain_reply(413, server_.service.body_too_large));
        } else if (ec == http::error::header_limit) {
            respond(plain_reply(431, ""));
        } else if (state_ == State::Body) {
            respond(plain_reply(400, "could not read the request body"));
        } else {
            respond(plain_reply(400, ""));
        }
    }

    void dispatch() {
        state_ = State::Busy;
        // A handler may take as long as it needs; no timer runs until the reply is written.
        disarm();
        request_.body = std::move(parser_->get().body());
        // Noted now because `request_` is moved away on the next line, while `respond` still needs
        // to know.
        head_only_ = request_.method == "HEAD";
        auto request = std::make_shared<HttpRequest>(std::move(request_));
        // The returned future is dropped, which does not block for a packaged task. The captured
        // pointer keeps the connection object alive until the worker is done.
        server_.workers->submit([self = shared_from_this(), request] {
            HttpResponse reply;
            try {
                reply = self->server_.service.handle(*request);
            } catch (...) {
                // Starts from an empty reply, so nothing of the exception reaches the client.
                reply = HttpResponse{};
                reply.status = 500;
            }
            // Hands the reply back to the I/O thread. If the connection closed in the meantime,
            // `respond` discards it.
            asio::post(self->server_.io, [self, reply = std::move(reply)]() mutable {
                self->respond(std::move(reply));
            });
        });
    }

    void respond(HttpResponse reply) {
        if (state_ == State::Closed) {
            return;
        }
        // Any state but Busy means the request was not read completely, so what follows on the
        // connection could not be told apart from a new request.
        const bool close_after =
            reply.close || !keep_alive_ || state_ != State::Busy || server_.stopping;
        std::string out =
            fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason_phrase(reply.status));
        for (const HttpHeader& header : reply.headers) {
            // The server writes these itself below; a second copy from a route could contradict
            // it.
            if (same_text_ignoring_case(header.name, "Connection") ||
                same_text_ignoring_case(header.name, "Content-Length") ||
                same_text_ignoring_case(header.name, "Keep-Alive")) {
                continue;
            }
            out += fmt::format("{}: {}\r\n", header.name, header.value);
        }
        // Replies with 204 and 304 carry no body. A HEAD reply does get the length, that of the
        // body it leaves out.
        if (reply.status != 204 && reply.status != 304) {
            out += fmt::format("Content-Length: {}\r\n", reply.body.size());
        }
        if (close_after) {
            out += "Connection: close\r\n";
        } else {
            // Rounded up to whole seconds, so a timeout of 1500 ms is announced as 2.
            const auto seconds =
                std::chrono::ceil<std::chrono::seconds>(server_.limits.idle_timeout);
            out += fmt::format("Connection: keep-alive\r\nKeep-Alive: timeout={}\r\n",
                               seconds.count());
        }
        out += "\r\n";
        if (!head_only_ && reply.status != 204 && reply.status != 304) {
            out += reply.body;
        }
        // Cleared so that a later refusal on this connection, sent without passing `dispatch`,
        // includes its text.
        head_only_ = false;
        state_ = State::Writing;
        arm(server_.limits.write_timeout);
        // The write finishes after this function returns, so the handler shares ownership of the
        // bytes.
        auto bytes = std::make_shared<std::string>(std::move(out));
        asio::async_write(socket_, asio::buffer(*bytes),
                          [self = shared_from_this(), bytes, close_after](
                              boost::system::error_code ec, std::size_t) {
                              if (self->state_ == State::Closed) {
                                  return;
                              }
                              if (ec) {
                                  self->close();
                              } else if (close_after) {
                                  self->linger();
                              } else {
                                  self->next_request();
                              }
                          });
    }

    void linger() {
        state_ = State::Lingering;
        input_.clear();
        boost::system::error_code ignored;
        // Closing only the sending side tells the client that the reply is complete while its
        // remaining input can still be read.
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        arm(kLinger);
        read();
    }

    // A plain reference: the loop must outlive its connections.
    ServerLoop& server_;
    tcp::socket socket_;
    asio::steady_timer timer_;
    std::list<std::shared_ptr<Connection>>::iterator self_;
    State state_ = State::Idle;
    Clock::time_point idle_since_ = Clock::now();
    unsigned generation_ = 0;
    std::string input_;
    std::optional<http::request_parser<http::string_body>> parser_;
    HttpRequest request_;
    bool keep_alive_ = true;
    bool head_only_ = false;
};

void ServerLoop::accept() {
    // One accept is pending at a time; the handler starts the next, directly or after the pause.
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
        if (stopping) {
            return;
        }
        if (ec == asio::error::operation_aborted) {
            return;
        }
        if (ec) {
            // Out of descriptors or a connection gone before it was taken: try again soon
            // rather than spin; anything else ends the server.
            if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                ec == asio::error::connection_aborted || ec.value() == ENFILE ||
                ec.value() == EPROTO || ec.value() == ENOMEM) {
                accept_pause.expires_after(std::chrono::milliseconds(50));
                accept_pause.async_wait([this](boost::system::error_code wait) {
                    if (!wait && !stopping) {
                        accept();
                    }
                });
                return;
            }
            // Kept instead of thrown here; `run` throws it once the loop has ended and the
            // connections are closed.
            failure =
                domain::AppError::io("accept", std::error_code(ec.value(), std::system_category()));
            io.stop();
            return;
        }
        admit(std::move(socket));
        accept();
    });
}

void ServerLoop::admit(tcp::socket socket) {
    // At the limit the connection idle the longest makes room. If none is idle, the newcomer is
    // closed without a reply, so requests in progress are not cut off.
    if (connections.size() >= limits.max_connections) {
        std::shared_ptr<Connection> oldest;
        for (const auto& connection : connections) {
            if (connection->state() == Connection::State::Idle &&
                (!oldest || connection->idle_since() < oldest->idle_since())) {
                oldest = connection;
            }
        }
        if (!oldest) {
            boost::system::error_code ignored;
            socket.close(ignored);
            return;
        }
        oldest->close();
    }
    boost::system::error_code ignored;
    close_on_exec(socket.native_handle());
    // Sends small replies at once instead of holding them back to fill a packet.
    socket.set_option(tcp::no_delay(true), ignored);
    auto connection = std::make_shared<Connection>(*this, std::move(socket));
    // Inserted before `start`, which needs the iterator to this entry.
    connections.push_front(connection);
    connection->start(connections.begin());
}

void ServerLoop::close_all() {
    stopping = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    accept_pause.cancel();
    // `close` erases the connection's own entry, so the front changes on each turn and the loop
    // ends. A second call finds the list empty.
    while (!connections.empty()) {
        connections.front()->close();
    }
}

}  // namespace

// Gives the loop type, which is local to this file, a name that the public class can own.
struct HttpServer::Impl : ServerLoop {
    using ServerLoop::ServerLoop;
};

HttpServer::HttpServer(HttpService service, HttpLimits limits)
    : impl_(std::make_unique<Impl>(std::move(service), limits)) {}

HttpServer::~HttpServer() {
    // Handlers still running finish before the loop's objects go.
    impl_->workers.reset();
}

int HttpServer::bind(std::string_view address) {
    const ListenAddress listen = resolve_listen_address(address);
    std::error_code last_error;
    // Hosts are tried in order and the first that binds and listens wins; only the last error is
    // reported when all fail.
    for (const std::string& host : listen.hosts) {
        boost::system::error_code ec;
        const tcp::endpoint endpoint(asio::ip::make_address(host, ec),
                                     static_cast<unsigned short>(listen.port));
        if (ec) {
            last_error = std::error_code(ec.value(), std::system_category());
            continue;
        }
        tcp::acceptor& acceptor = impl_->acceptor;
        acceptor.open(endpoint.protocol(), ec);
        if (!ec) {
            close_on_exec(acceptor.native_handle());
            reuse_address_only(acceptor.native_handle());
            acceptor.bind(endpoint, ec);
        }
        if (!ec) {
            acceptor.listen(asio::socket_base::max_listen_connections, ec);
        }
        if (!ec) {
            // Read back from the socket, so a request for port 0 returns the port the system
            // chose.
            return acceptor.local_endpoint().port();
        }
        last_error = std::error_code(ec.value(), std::system_category());
        boost::system::error_code ignored;
        // An acceptor that is still open cannot be opened again for the next host.
        acceptor.close(ignored);
    }
    throw domain::AppError::io(std::string(address), last_error);
}

void HttpServer::run() {
    // Must come first: `io.run` returns at once when no work is pending.
    impl_->accept();
    impl_->io.run();
    // Repeats harmlessly after `stop` and does the closing when an accept failure ended the loop.
    impl_->close_all();
    if (impl_->failure) {
        throw *impl_->failure;
    }
}

void HttpServer::stop() {
    // Posted so that the closing happens on the I/O thread, whichever thread calls `stop`. It does
    // not wait for `run` to return.
    asio::post(impl_->io, [impl = impl_.get()] {
        impl->close_all();
        impl->io.stop();
    });
}

}  // namespace lorvane::runtime
