// The event-loop HTTP server in this process, with short bounds so that each outcome shows
// in well under a second; raw connections send what ordinary clients would not.

#include "runtime/http_server.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/http_request.hpp"
#include "support/raw_http.hpp"

namespace lorvane::runtime {
namespace {

using namespace std::chrono_literals;
using test::RawConnection;
using test::reply_header;
using test::reply_status;

// A gate the slow route waits on until the test opens it.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    // Counts arrivals and never goes down, so it includes handlers that have already passed the
    // gate.
    int waiting = 0;

    void wait() {
        std::unique_lock lock(mutex);
        ++waiting;
        // One condition variable serves both sides: this call wakes a test in wait_for_waiters,
        // while release wakes the handlers. Each side's predicate filters out wake-ups meant for
        // the other, which is why every call notifies all.
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
    }
    void wait_for_waiters(int n) {
        std::unique_lock lock(mutex);
        // Ends after 30 seconds even if fewer than n handlers came, so a stuck server cannot hang
        // the test here.
        changed.wait_for(lock, 30s, [&] { return waiting >= n; });
    }
    void release() {
        std::lock_guard lock(mutex);
        // The gate never closes again; later requests for "/slow" pass straight through.
        open = true;
        changed.notify_all();
    }
};

// Routes: "/headers" answers the request headers one per line as "name=[value]"; "/slow"
// waits at the gate; "/big" answers 8 MiB; everything else "ok".
struct TestServer {
    // Declared before the server, so it is destroyed after it; handlers use the gate for as long
    // as the server exists.
    Gate gate;
    std::unique_ptr<HttpServer> server;
    int port = 0;
    std::thread thread;

    explicit TestServer(HttpLimits limits) {
        HttpService service;
        // The framing cases send 65 bytes to exceed this by one.
        service.body_cap = 64;
        service.body_too_large = "too large";
        // Decides from the request before handle is called and needs no worker: "/refused" is
        // answered even while both workers are held at the gate. An empty optional lets the
        // request go on to handle.
        service.screen = [](const HttpRequest& req) -> std::optional<HttpResponse> {
            if (req.path == "/refused") {
                HttpResponse res;
                res.status = 405;
                return res;
            }
            return std::nullopt;
        };
        // Captures this to reach the gate, so the object must stay at its address while the server
        // lives.
        service.handle = [this](const HttpRequest& req) {
            HttpResponse res;
            if (req.path == "/headers") {
                std::string lines;
                for (const HttpHeader& h : req.headers) {
                    lines += h.name + "=[" + h.value + "]\n";
                }
                res.set_content(lines, "text/plain");
            } else if (req.path == "/slow") {
                gate.wait();
                res.set_content("slow", "text/plain");
            } else if (req.path == "/big") {
                res.set_content(std::string(8 << 20, 'b'), "text/plain");
            } else {
                res.set_content("ok:" + req.body, "text/plain");
            }
            return res;
        };
        server = std::make_unique<HttpServer>(std::move(service), limits);
        // Port 0 asks the system for a free port, and bind returns the one it got. Binding before
        // the thread starts means that port is set before any test reads it.
        port = server->bind("127.0.0.1:0");
        thread = std::thread([this] { server->run(); });
    }
    ~TestServer() {
        // The order matters: a handler still waiting at the gate would never return, so the gate
        // opens first. stop then ends run, and the join makes sure the thread no longer uses the
        // server when the members are destroyed.
        gate.release();
        server->stop();
        thread.join();
    }
};

// Tests that wait for a timeout use these 400 ms limits as they are; tests that keep connections
// open raise the head and idle limits. With two workers, two "/slow" requests occupy the whole
// pool.
HttpLimits short_limits() {
    HttpLimits limits;
    limits.head_timeout = 400ms;
    limits.body_timeout = 400ms;
    limits.idle_timeout = 400ms;
    limits.workers = 2;
    return limits;
}

// Each line in extra must bring its own CRLF, because the last CRLF added here is the blank line
// that ends the head.
std::string get(const std::string& path, const std::string& extra = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

TEST(HttpServer, HeaderValuesAreKeptAsSent) {
    TestServer s(short_limits());
    RawConnection c(s.port);
    ASSERT_TRUE(c.send(get("/headers",
                           "Origin:\r\nX-Token: abc \r\nX-Lead:  two\r\nX-Tight:t\r\n"
                           "X-Token: second\r\nX-Ctl: a\x01b\r\n")));
    const auto reply = c.read_reply();
    ASSERT_TRUE(reply);
    // At most one blank after the colon is dropped and everything else is kept: "X-Lead:  two"
    // gives "[ two]" and "X-Token: abc " gives "[abc ]". An empty value stays, and the repeated
    // X-Token remains a separate entry in its place.
    EXPECT_THAT(*reply, ::testing::EndsWith("Host=[127.0.0.1]\nOrigin=[]\nX-Token=[abc ]\n"
                                            "X-Lead=[ two]\nX-Tight=[t]\nX-Token=[second]\n"
                                            "X-Ctl=[a\x01b]\n"));
    HttpHeaders headers = {{"origin", ""}, {"Origin", "x"}};
    // The lookup ignores case and returns the first match, here the empty value and not "x". A
    // header that is present but empty gives a pointer to an empty string; only a missing one
    // gives null.
    ASSERT_NE(find_header(headers, "ORIGIN"), nullptr);
    EXPECT_EQ(*find_header(headers, "ORIGIN"), "");
    EXPECT_EQ(find_header(headers, "Host"), nullptr);
}

TEST(HttpServer, FramingRefusalsAndOneConnectionRule) {
    TestServer s(short_limits());
    struct Case {
        std::string request;
        int status;
        bool keep_alive;
    };
    const std::string post = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    // Repeated lengths pass if they agree and get 400 if they differ; a length together with
    // chunked coding gets 400 in either order. The body cap is tested both ways, with a stated
    // length of 65 and with a chunk of hex size 41, which is 65 too. Every refusal also ends the
    // connection, even the 405 for a well-formed request.
    const Case cases[] = {
        {get("/"), 200, true},
        {get("/", "Connection: close\r\n"), 200, false},
        {"GET / HTTP/1.0\r\n\r\n", 200, false},
        {post + "Content-Length: 2\r\n\r\nab", 200, true},
        {post + "Content-Length: 2\r\nContent-Length: 2\r\n\r\nab", 200, true},
        {post + "Content-Length: 2\r\nContent-Length: 3\r\n\r\nabc", 400, false},
        {post + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n", 400,
         false},
        {post + "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n2\r\nab\r\n0\r\n\r\n", 400,
         false},
        {post + "Content-Length: 65\r\n\r\n" + std::string(65, 'x'), 413, false},
        {post + "Transfer-Encoding: chunked\r\n\r\n41\r\n" + std::string(65, 'x') + "\r\n0\r\n\r\n",
         413, false},
        {post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400, false},
        {get("/", "X-Big: " + std::string(70 * 1024, 'h') + "\r\n"), 431, false},
        {get("/", "X-Folded: a\r\n b\r\n"), 400, false},
        {"NOT HTTP\r\n\r\n", 400, false},
        {get("/refused"), 405, false},
    };
    for (const Case& c : cases) {
        // Each case needs its own connection, since most of them end with the server closing it.
        RawConnection raw(s.port);
        ASSERT_TRUE(raw.send(c.request));
        const auto reply = raw.read_reply(10s);
        ASSERT_TRUE(reply) << c.request.substr(0, 80);
        EXPECT_EQ(reply_status(*reply), c.status) << c.request.substr(0, 80);
        EXPECT_EQ(reply_header(*reply, "Connection"), c.keep_alive ? "keep-alive" : "close")
            << c.request.substr(0, 80);
        EXPECT_EQ(reply_header(*reply, "Keep-Alive").has_value(), c.keep_alive)
            << c.request.substr(0, 80);
        if (c.keep_alive) {
            // The connection serves another request.
            ASSERT_TRUE(raw.send(get("/")));
            const auto again = raw.read_reply(10s);
            ASSERT_TRUE(again);
            EXPECT_EQ(reply_status(*again), 200);
        } else {
            EXPECT_TRUE(raw.closed_within(10s)) << c.request.substr(0, 80);
        }
    }
}

TEST(HttpServer, ContinueHeadAndPipelinedRequests) {
    TestServer s(short_limits());
    RawConnection c(s.port);
    ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n"));
    // The interim reply comes before the body is sent; read_reply skips it.
    ASSERT_TRUE(c.send("hi"));
    auto reply = c.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_THAT(*reply, ::testing::EndsWith("\r\n\r\nok:hi"));
    // Two requests in one write are answered in order.
    ASSERT_TRUE(c.send(get("/") + "POST / HTTP/1.1\r\nContent-Length: 1\r\n\r\nz"));
    // The GET has no body, so its reply ends in a bare "ok:". The "z" in the next one shows that
    // the replies were not swapped.
    reply = c.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_THAT(*reply, ::testing::EndsWith("\r\n\r\nok:"));
    reply = c.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_THAT(*reply, ::testing::EndsWith("\r\n\r\nok:z"));
    // HEAD states the length and sends no body.
    RawConnection head(s.port);
    // With Connection: close, read_all can read up to the end of the connection, so body bytes
    // sent by mistake would appear after the blank line.
    ASSERT_TRUE(head.send("HEAD / HTTP/1.1\r\nConnection: close\r\n\r\n"));
    const std::string all = head.read_all(10s);
    // The length of "ok:", the body that a GET would have received.
    EXPECT_EQ(reply_header(all, "Content-Length"), "3");
    EXPECT_THAT(all, ::testing::EndsWith("\r\n\r\n"));
}

TEST(HttpServer, DeadlinesEndSlowAndIdleConnections) {
    TestServer s(short_limits());
    {
        // A head that trickles in past its deadline gets 408 and the connection ends.
        RawConnection c(s.port);
        ASSERT_TRUE(c.send("GET / HT"));
        const auto reply = c.read_reply(10s);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply_status(*reply), 408);
        EXPECT_EQ(reply_header(*reply, "Connection"), "close");
        EXPECT_TRUE(c.closed_within(10s));
    }
    {
        RawConnection c(s.port);
        // The head is complete, but only three of the ten announced bytes follow, so this time it
        // is the body deadline that brings the 408.
        ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"));
        const auto reply = c.read_reply(10s);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply_status(*reply), 408);
    }
    {
        // Idle before the first request and after one: closed without a reply.
        RawConnection fresh(s.port);
        EXPECT_TRUE(fresh.closed_within(10s));
        RawConnection used(s.port);
        ASSERT_TRUE(used.send(get("/")));
        ASSERT_TRUE(used.read_reply());
        EXPECT_TRUE(used.closed_within(10s));
    }
}

TEST(HttpServer, PastTheCapTheLongestIdleGoesAndWithoutIdleTheNewcomerIsRefused) {
    HttpLimits limits = short_limits();
    // The limits of 60 seconds outlast the waits of 10 seconds below, so a connection seen closing
    // was closed because of the cap and not by a timeout.
    limits.idle_timeout = 60s;
    limits.head_timeout = 60s;
    limits.max_connections = 3;
    TestServer s(limits);
    auto oldest = std::make_unique<RawConnection>(s.port);
    // The connections are admitted in order; a served request shows each one is in.
    ASSERT_TRUE(oldest->send(get("/")));
    ASSERT_TRUE(oldest->read_reply());
    RawConnection second(s.port);
    ASSERT_TRUE(second.send(get("/")));
    ASSERT_TRUE(second.read_reply());
    RawConnection busy(s.port);
    ASSERT_TRUE(busy.send("GET / HTTP/1.1\r\n"));  // mid-head: not idle

    // This is the fourth connection against a cap of three. busy has begun a request, which leaves
    // oldest and second as idle candidates, and oldest has been idle longer.
    RawConnection newcomer(s.port);
    ASSERT_TRUE(newcomer.send(get("/")));
    ASSERT_TRUE(newcomer.read_reply());
    EXPECT_TRUE(oldest->closed_within(10s));

    // `second` goes next; then every connection is in the middle of a request.
    RawConnection another(s.port);
    ASSERT_TRUE(another.send(get("/slow")));
    EXPECT_TRUE(second.closed_within(10s));
    ASSERT_TRUE(newcomer.send(get("/slow")));
    // Once both handlers are at the gate, another and newcomer are surely in the middle of a
    // request, and busy still is. No idle connection is left to give way to the next one.
    s.gate.wait_for_waiters(2);
    RawConnection refused(s.port);
    EXPECT_TRUE(refused.closed_within(10s));
    // The busy ones were kept and still finish their requests.
    s.gate.release();
    // Supplies the blank line that completes the head begun earlier. The open gate has freed the
    // workers to answer it.
    ASSERT_TRUE(busy.send("\r\n"));
    for (RawConnection* c : {&busy, &another, &newcomer}) {
        const auto reply = c->read_reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply_status(*reply), 200);
    }
}

TEST(HttpServer, SocketsStayOutOfChildProcesses) {
    TestServer s(short_limits());
    RawConnection c(s.port);  // the test's own end is close-on-exec too
    ASSERT_TRUE(c.send(get("/")));
    // After a reply the server must have accepted the connection, so its end is among the
    // descriptors listed below.
    ASSERT_TRUE(c.read_reply());
    int sockets = 0;
    // The server runs in this process, so its sockets are listed along with the test's own.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const std::string target = std::filesystem::read_symlink(entry.path()).string();
        // On Linux the link of a socket reads "socket:" and a number. Other entries, such as files
        // and the directory being read here, are skipped.
        if (!target.starts_with("socket:")) {
            continue;
        }
        ++sockets;
        const int fd = std::stoi(entry.path().filename().string());
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;
    }
    EXPECT_GE(sockets, 3);  // the listener and both ends of the connection
}

std::size_t thread_count() {
    return test::thread_count(::getpid());
}

TEST(HttpServer, SlowHandlersAndClientsHoldUpNoOneAndAddNoThreads) {
    // Both ends of each connection live in this process, so 300 connections take about 600
    // descriptors.
    test::raise_open_file_limit();
    HttpLimits limits = short_limits();
    limits.idle_timeout = 60s;
    limits.head_timeout = 60s;
    TestServer s(limits);
    // Both workers wait at the gate.
    std::vector<std::future<test::HttpReply>> slow;
    for (int i = 0; i < 2; ++i) {
        // send_http blocks until the gate opens, so each call needs a thread of its own.
        slow.push_back(std::async(std::launch::async,
                                  [&] { return test::send_http(s.port, "GET", "/slow"); }));
    }
    s.gate.wait_for_waiters(2);
    // Taken while the workers and both client threads are already running, so the later comparison
    // would show a thread added for the new connections.
    const std::size_t threads = thread_count();
    std::vector<std::unique_ptr<RawConnection>> open;
    for (int i = 0; i < 300; ++i) {
        open.push_back(std::make_unique<RawConnection>(s.port));
        ASSERT_TRUE(open.back()->connected());
        // Half of the connections stop in the middle of a header and the other half send nothing,
        // so 150 clients are slow and 150 are silent.
        if (i % 2 == 0) {
            ASSERT_TRUE(open.back()->send("GET / HTTP/1.1\r\nX-Slow: "));
        }
    }
    // The loop still answers what needs no worker, and a connection reset mid-reply.
    RawConnection probe(s.port);
    ASSERT_TRUE(probe.send(get("/refused")));
    const auto refused = probe.read_reply();
    ASSERT_TRUE(refused);
    EXPECT_EQ(reply_status(*refused), 405);
    EXPECT_EQ(thread_count(), threads);

    s.gate.release();
    for (auto& reply : slow) {
        EXPECT_EQ(reply.get().body, "slow");
    }
    {
        // The connection goes out of scope with its 8 MiB reply unread. The plain request that
        // follows shows that the server still works afterwards.
        RawConnection gone(s.port);
        ASSERT_TRUE(gone.send(get("/big")));
    }
    EXPECT_EQ(test::send_http(s.port, "GET", "/").body, "ok:");
}

}  // namespace
}  // namespace lorvane::runtime
