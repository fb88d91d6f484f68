#include "runtime/loopback_http.hpp"

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/error.hpp"
#include "support/server_process.hpp"

namespace lorvane::runtime {
namespace {

httplib::Headers with(const char* name, std::string value) {
    return {{name, std::move(value)}};
}

TEST(OriginAllowed, LoopbackOriginsOnly) {
    struct Case {
        const char* origin;
        bool allowed;
    };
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
    EXPECT_TRUE(host_allowed({}));
}

// A server whose one route echoes the size of the body it read with the cap of 16 bytes.
struct CappedServer {
    httplib::Server server;
    int port = 0;
    std::thread thread;

    CappedServer() {
        prepare_server(server, 16);
        server.Post("/", [](const httplib::Request&, httplib::Response& res,
                            const httplib::ContentReader& reader) {
            std::string body;
            switch (read_body(reader, 16, body)) {
                case BodyRead::Ok:
                    res.set_content(std::to_string(body.size()), "text/plain");
                    break;
                case BodyRead::TooLarge:
                    res.status = 413;
                    break;
                case BodyRead::Failed:
                    res.status = res.status == 413 ? 413 : 400;
                    break;
            }
        });
        port = bind_address(server, "127.0.0.1:0");
        thread = std::thread([this] { server.listen_after_bind(); });
        // A stop before the accept loop runs would be lost, and the join would wait forever.
        while (!server.is_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~CappedServer() {
        server.stop();
        thread.join();
    }
};

TEST(ReadBody, CapsChunkedAndSizedBodiesAlike) {
    CappedServer s;
    httplib::Client client("127.0.0.1", s.port);
    auto sized = [&](std::size_t n) { return client.Post("/", std::string(n, 'x'), "text/plain"); };
    auto chunked = [&](std::size_t n) {
        return client.Post(
            "/",
            [n](std::size_t offset, httplib::DataSink& sink) {
                if (offset < n) {
                    sink.write(std::string(std::min<std::size_t>(5, n - offset), 'x').data(),
                               std::min<std::size_t>(5, n - offset));
                } else {
                    sink.done();
                }
                return true;
            },
            "text/plain");
    };
    auto r = sized(16);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "16");
    r = sized(17);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    r = chunked(16);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "16");
    httplib::Client fresh("127.0.0.1", s.port);
    r = fresh.Post(
        "/",
        [](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= 40) {
                sink.done();
                return true;
            }
            return sink.write("xxxxxxxxxx", 10);
        },
        "text/plain");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
}

TEST(BindAddress, SecondListenerOnThePortFailsWithTheSystemError) {
    CappedServer first;
    httplib::Server second;
    prepare_server(second, 16);
    const std::string address = "127.0.0.1:" + std::to_string(first.port);
    try {
        bind_address(second, address);
        FAIL() << "the port was bound twice";
    } catch (const domain::AppError& e) {
        EXPECT_EQ(e.kind(), domain::ErrorKind::Io);
        EXPECT_EQ(e.text(), "I/O error (" + address + "): Address already in use");
    }
}

TEST(BindAddress, SplitsAtTheLastColonAndRefusesBadPorts) {
    httplib::Server server;
    prepare_server(server, 16);
    const int port = test::free_loopback_port();
    EXPECT_EQ(bind_address(server, "[::1]:" + std::to_string(port)), port);
    httplib::Server v6;
    prepare_server(v6, 16);
    const int other = test::free_loopback_port();
    EXPECT_EQ(bind_address(v6, "::1:" + std::to_string(other)), other);
    for (const char* bad : {"127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:8x"}) {
        httplib::Server s;
        EXPECT_THROW(bind_address(s, bad), domain::AppError) << bad;
    }
}

}  // namespace
}  // namespace lorvane::runtime
