/*
 * Talks HTTP over bare sockets, so tests can send partial or odd requests and watch exactly when a
 * server replies or hangs up. Every read waits against one fixed deadline, and bytes received
 * beyond one reply are kept for the next read. A second class keeps many idle or very slow
 * connections open from a background thread, and small helpers read replies and process limits.
 */
#include "support/raw_http.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace lorvane::test {

namespace {

using Clock = std::chrono::steady_clock;

// Waits for input until `deadline`; false on time-out.
bool wait_readable(int fd, Clock::time_point deadline) {
    for (;;) {
        // Worked out again on each pass, so an interrupted poll does not extend the wait. Less
        // than a full millisecond left counts as timed out.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd p{fd, POLLIN, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
        // A hang-up or socket error also counts as readable; the recv that follows tells them
        // apart.
        if (rc > 0) {
            return true;
        }
        if (rc < 0 && errno != EINTR) {
            return false;
        }
    }
}

}  // namespace

// Does not throw: a failed connection leaves the descriptor at -1, which the reading methods check
// for.
RawConnection::RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        return;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

RawConnection::~RawConnection() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool RawConnection::send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed
        // peer into an error instead of a SIGPIPE that would kill the test.
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<std::string> RawConnection::read_reply(std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    for (;;) {
        // Looks at the kept bytes before reading, since the previous read may have brought this
        // reply too.
        const std::size_t end = pending_.find("\r\n\r\n");
        if (end != std::string::npos) {
            std::size_t length = 0;
            // The two extra characters keep the line end of the last header. Without a
            // Content-Length the body counts as empty, and any body bytes stay pending.
            if (auto value = reply_header(pending_.substr(0, end + 2), "Content-Length")) {
                length = std::strtoul(value->c_str(), nullptr, 10);
            }
            // Interim replies (100 Continue) come before the real one.
            const bool interim = reply_status(pending_) / 100 == 1;
            // For "HTTP/1.1 200 OK", "Content-Length: 2" and the body "ok", the blank line is
            // found at 34, so the total is 34 + 4 + 2 = 40.
            const std::size_t total = end + 4 + (interim ? 0 : length);
            if (pending_.size() >= total) {
                std::string reply = pending_.substr(0, total);
                pending_.erase(0, total);
                if (interim) {
                    continue;
                }
                return reply;
            }
        }
        if (fd_ < 0 || !wait_readable(fd_, deadline)) {
            return std::nullopt;
        }
        char buffer[16384];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        // A close in mid-reply gives nothing, but the partial bytes stay pending and read_all()
        // can still return them.
        if (n <= 0) {
            return std::nullopt;
        }
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
}

std::string RawConnection::read_all(std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    std::string out = std::move(pending_);
    // A moved-from string has no guaranteed content, so it is emptied explicitly.
    pending_.clear();
    char buffer[16384];
    // Ends at close, error or deadline, and the caller gets whatever arrived without being told
    // which.
    while (fd_ >= 0 && wait_readable(fd_, deadline)) {
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) {
            break;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

bool RawConnection::closed_within(std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    for (;;) {
        if (fd_ < 0) {
            return true;
        }
        if (!wait_readable(fd_, deadline)) {
            return false;
        }
        char buffer[16384];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        // Zero is an orderly close and a negative value an error such as a reset; both count as
        // closed. Data that arrives before that is thrown away.
        if (n <= 0) {
            return true;
        }
    }
}

SlowClients::SlowClients(int port, int idle, int trickling) {
    for (int i = 0; i < idle; ++i) {
        idle_.push_back(std::make_unique<RawConnection>(port));
    }
    for (int i = 0; i < trickling; ++i) {
        trickling_.push_back(std::make_unique<RawConnection>(port));
    }
    // Started after both lists are filled, and the lists do not change while it runs.
    thread_ = std::thread([this] {
        const std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
        for (std::size_t sent = 0;; ++sent) {
            for (auto& c : trickling_) {
                // One byte per connection and round. After the head is used up, each "x" lengthens
                // the X-Slow value, so the header block never ends. Failed sends are ignored.
                c->send(std::string(1, sent < head.size() ? head[sent] : 'x'));
            }
            std::unique_lock lock(mutex_);
            // Serves as both the half-second pause and the stop signal, so the destructor need not
            // wait out the pause.
            if (stop_changed_.wait_for(lock, std::chrono::milliseconds(500),
                                       [this] { return stop_; })) {
                return;
            }
        }
    });
}

SlowClients::~SlowClients() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    stop_changed_.notify_all();
    thread_.join();
}

std::size_t SlowClients::connected() const {
    std::size_t n = 0;
    for (const auto* list : {&idle_, &trickling_}) {
        for (const auto& c : *list) {
            n += c->connected();
        }
    }
    return n;
}

std::size_t thread_count(int pid) {
    std::size_t n = 0;
    const std::string path = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* dir = ::opendir(path.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            // Each thread has one entry here; "." and ".." are skipped. A process that is gone
            // gives 0.
            n += entry->d_name[0] != '.';
        }
        ::closedir(dir);
    }
    return n;
}

std::optional<std::string> reply_header(const std::string& reply, const std::string& name) {
    // The leading line break ties the match to the start of a header line. The name is matched
    // with its exact case and a single space after the colon.
    const std::string key = "\r\n" + name + ": ";
    const std::size_t start = reply.find(key);
    // A match past the blank line lies in the body and is not a header.
    if (start == std::string::npos || start > reply.find("\r\n\r\n")) {
        return std::nullopt;
    }
    const std::size_t from = start + key.size();
    return reply.substr(from, reply.find("\r\n", from) - from);
}

int reply_status(const std::string& reply) {
    // The prefix has 9 characters, so 12 leaves room for a three-digit status.
    if (!reply.starts_with("HTTP/1.1 ") || reply.size() < 12) {
        return 0;
    }
    return std::atoi(reply.c_str() + 9);
}

void raise_open_file_limit() {
    rlimit limit{};
    // A process may raise its soft limit up to the hard one without special rights.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace lorvane::test
