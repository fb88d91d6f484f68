/*
 * Checks which Origin and Host headers the loopback guards accept, and how the HTTP server limits
 * request bodies and binds its address. The header tables call the two predicates directly, with
 * no socket. The body and address tests use real servers, set up with the small echo service of
 * CappedServer, so that statuses and bind errors come from actual connections and the system.
 */
#include "runtime/loopback_http.hpp"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/error.hpp"
#include "runtime/http_server.hpp"
#include "support/http_request.hpp"
#include "support/server_process.hpp"

namespace lorvane::runtime {
namespace {

HttpHeaders with(const char* name, std::string value) {
    return {{name, std::move(value)}};
}

TEST(OriginAllowed, LoopbackOriginsOnly) {
    struct Case {
        const char* origin;
        bool allowed;
    };
    // Only plain http on an exact loopback name passes. A colon must be followed by digits, and
    // nothing may come after the port, so even a closing slash is refused. Names that merely begin
    // with a loopback name are refused too.
    const Case cases[] = {
        {"http://127.0.0.1", true},
        {"http://127.0.0.1:3939", true},
        {"http://localhost", true},
        {"http://localhost:8000", true},
        {"http://[::1]", true},
        {"http://[::1]:1", true},
        {"HTTP://LOCALHOST:80", true},
        {"null", false},
        {"https://127.0.0.1", false},
        {"https://localhost:3939", false},
        {"http://127.0.0.1/", false},
        {"http://127.0.0.1:3939/", false},
        {"http://127.0.0.1:", false},
        {"http://localhost.evil.com", false},
        {"http://127.0.0.1.nip.io", false},
        {"http://localhostx", false},
        {"", false},
        {"http://127.0.0.1:39a", false},
        {"http://local\xc3\xa9", false},
        {"http://127.0.0.1 ", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(origin_allowed(with("Origin", c.origin)), c.allowed) << c.origin;
    }
    // A request with no Origin at all is allowed, while an empty Origin value is refused in the
    // table above.
    EXPECT_TRUE(origin_allowed({}));
    // Header names match without case.
    EXPECT_FALSE(origin_allowed(with("origin", "http://evil.test")));
}

TEST(HostAllowed, LoopbackHostsOnly) {
    struct Case {
        const char* host;
        bool allowed;
    };
    const Case cases[] = {
        {"127.0.0.1", true},
        {"127.0.0.1:8000", true},
        {"LocalHost:8000", true},
        {"[::1]:8000", true},
        {"rebind.test:8000", false},
        {"127.0.0.1.evil", false},
        {"localhost:", false},
        {"", false},
        {"::1", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(host_allowed(with("Host", c.host)), c.allowed) << c.host;
    }
    // As with Origin, a missing Host passes but an empty one does not.
    EXPECT_TRUE(host_allowed({}));
}

// A server whose one route echoes the size of the body it read with the cap of 16 bytes.
struct CappedServer {
    HttpServer server;
    int port = 0;
    std::thread thread;

    static HttpService service() {
        HttpService service;
        service.body_cap = 16;
        service.body_too_large = "too large";
        service.handle = [](const HttpRequest& req) {
            HttpResponse res;
            res.set_content(std::to_string(req.body.size()), "text/plain");
            return res;
        };
        return service;
    }

    CappedServer() : server(service()) {
        // Port 0 lets the system pick a free port, and bind returns the one it got. Binding before
        // the thread starts means that port is set by the time the constructor returns.
        port = server.bind("127.0.0.1:0");
        thread = std::thread([this] { server.run(); });
    }
    // The thread runs a method of server, so it has to be joined before the members go. Destroying
    // a thread that is still joinable would end the program.
    ~CappedServer() {
        server.stop();
        thread.join();
    }
};

TEST(BodyCap, CapsChunkedAndSizedBodiesAlike) {
    CappedServer s;
    struct Case {
        std::size_t size;
        bool chunked;
        long status;
    };
    // The cap is inclusive: 16 bytes pass and 17 do not. A chunked body announces no length up
    // front, so its limit has to hold while the body is read.
    const Case cases[] = {{16, false, 200}, {17, false, 413}, {16, true, 200},
                          {17, true, 413},  {0, false, 200},  {1 << 20, true, 413}};
    for (const Case& c : cases) {
        const test::HttpReply reply =
            test::send_http(s.port, "POST", "/", {}, std::string(c.size, 'x'), c.chunked);
        EXPECT_EQ(reply.status, c.status) << c.size << " " << c.chunked;
        EXPECT_EQ(reply.body, c.status == 200 ? std::to_string(c.size) : "too large");
    }
}

TEST(BindAddress, SecondListenerOnThePortFailsWithTheSystemError) {
    CappedServer first;
    HttpServer second(CappedServer::service());
    const std::string address = "127.0.0.1:" + std::to_string(first.port);
    try {
        second.bind(address);
        FAIL() << "the port was bound twice";
    } catch (const domain::AppError& e) {
        EXPECT_EQ(e.kind(), domain::ErrorKind::Io);
        EXPECT_EQ(e.text(), "I/O error (" + address + "): Address already in use");
    }
}

TEST(BindAddress, SplitsAtTheLastColonAndRefusesBadPorts) {
    HttpServer server(CappedServer::service());
    const int port = test::free_loopback_port();
    EXPECT_EQ(server.bind("[::1]:" + std::to_string(port)), port);
    HttpServer v6(CappedServer::service());
    const int other = test::free_loopback_port();
    // Without brackets the last colon still separates the port, which leaves "::1" as the host.
    EXPECT_EQ(v6.bind("::1:" + std::to_string(other)), other);
    // In turn: no port, an empty port, one above the highest port 65535, and a number with a
    // letter after it.
    for (const char* bad : {"127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:8x"}) {
        HttpServer s(CappedServer::service());
        EXPECT_THROW(s.bind(bad), domain::AppError) << bad;
    }
}

}  // namespace
}  // namespace lorvane::runtime
