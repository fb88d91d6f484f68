// The MCP server over loopback HTTP: the built binary on a free port, driven by raw requests
// (libcurl) and by the options that start it.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/binary_env.hpp"
#include "support/http_request.hpp"
#include "support/mcp_home.hpp"
#include "support/raw_http.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

namespace lorvane::mcp {
namespace {

namespace fs = std::filesystem;

using test::HttpReply;

// Builds the exact text of an error reply, for comparing byte for byte. The keys stand in sorted
// order, as nlohmann::json prints an object. The message goes through dump(), which adds the
// quotes and escapes what is inside, so the template has none around its second placeholder.
std::string error_body(int code, const std::string& message) {
    return fmt::format(R"({{"error":{{"code":{},"message":{}}},"id":null,"jsonrpc":"2.0"}})", code,
                       nlohmann::json(message).dump());
}

// 40 bytes long; AmbiguousFramingIsRefused counts on that length in its Content-Length headers,
// and BodyCapChunkedOrNot pads this text up to the size limit.
const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
// Compared as text, not as parsed JSON, so the sorted key order and the missing spaces are part of
// what is expected.
const std::string kPong = R"({"id":1,"jsonrpc":"2.0","result":{}})";

// `lorvane mcp` over a small vault, its environment ready; started on demand.
struct StartableHome : test::McpHome {
    // The caller owns the process. It runs with this home's environment and directory, so declare
    // the home before the server: locals are destroyed in reverse order, and the process handle
    // then goes first.
    std::unique_ptr<test::ServerProcess> start(const std::vector<std::string>& args) const {
        return std::make_unique<test::ServerProcess>(LORVANE_BINARY, args, env, dir.path());
    }
};

// Waits until the server announced its endpoint or ended; its stderr so far.
std::string wait_for_ready(test::ServerProcess& server) {
    // Gives up after 600 rounds without reporting it; the caller has to judge by the returned
    // text.
    for (int i = 0; i < 600; ++i) {
        // This wait also paces the loop. A result of -1 means the server is still running;
        // anything else is its exit code, and no further output will come.
        if (server.wait_exit(100) != -1) {
            break;
        }
        // A failed read counts as "not ready yet" and is tried again in the next round.
        try {
            if (server.err().find("HTTP transport ready") != std::string::npos) {
                break;
            }
        } catch (const std::exception&) {
            // The child makes its stderr file only once it runs.
        }
    }
    // Read afresh, so that a server that ended early is reported with the text it left behind.
    return server.err();
}

// The tests of this suite share one server process, started once. They send it only requests that
// leave nothing behind for the next test, and new tests should keep to that, since their order is
// not fixed by the fixture.
class McpHttp : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        home_ = new StartableHome();
        port_ = test::free_loopback_port();
        // release() hands the process over to the static pointer; from here on TearDownTestSuite
        // has to delete it.
        server_ = home_->start({"mcp", "--http", fmt::format("127.0.0.1:{}", port_)}).release();
        // Without this wait the first request could come before the server listens.
        ASSERT_TRUE(server_->wait_for_port(port_)) << server_->err();
    }
    static void TearDownTestSuite() {
        // The server goes before the home, as it was started in the home's directory with the
        // home's environment.
        delete server_;
        delete home_;
    }
    // Static because the suite's set-up and tear-down are static functions, while gtest makes a
    // new fixture object for each test.
    static StartableHome* home_;
    static test::ServerProcess* server_;
    static int port_;
};

StartableHome* McpHttp::home_ = nullptr;
test::ServerProcess* McpHttp::server_ = nullptr;
int McpHttp::port_ = 0;

// Runs a table of POST requests and compares status, whole body and headers. The rows with several
// faults at once fix the order of the checks: the error that comes back shows which one ran first.
TEST_F(McpHttp, PostChecksInOrder) {
    // Balanced and well-formed JSON, yet the second loop expects a parse failure for it: the depth
    // of 200 arrays alone is refused.
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    struct Case {
        // Header lines in libcurl's notation, where "Name;" sends the header with an empty value
        // and "Name:" would leave it out.
        std::vector<std::string> headers;
        std::string body;
        long status;
        // The complete body; empty for the 202 rows, which hold notifications only.
        std::string reply;
    };
    const std::string foreign = error_body(-32600, "requests from non-local origins are rejected");
    const std::vector<Case> cases = {
        {{}, kPing, 200, kPong},
        // Origins.
        {{"Origin: HTTP://LOCALHOST:3939"}, kPing, 200, kPong},
        {{"Origin: http://127.0.0.1:8080"}, kPing, 200, kPong},
        {{"Origin: HTTP://[::1]"}, kPing, 200, kPong},
        {{"Origin: http://[::1]:1"}, kPing, 200, kPong},
        {{"Origin: null"}, kPing, 403, foreign},
        {{"Origin: https://localhost"}, kPing, 403, foreign},
        {{"Origin: http://localhost.example"}, kPing, 403, foreign},
        {{"Origin: http://127.0.0.1.example:80"}, kPing, 403, foreign},
        {{"Origin: http://localhost/"}, kPing, 403, foreign},
        {{"Origin: http://localhost:"}, kPing, 403, foreign},
        {{"Origin: http://localhost\x80"}, kPing, 403, foreign},
        {{"Origin: http://evil.example", "Origin: http://localhost"}, kPing, 403, foreign},
        {{"Origin;"}, kPing, 403, foreign},  // present with an empty value
        // Protocol versions; the first header counts, one not visible ASCII is ignored.
        {{"MCP-Protocol-Version: 2025-03-26"}, kPing, 200, kPong},
        {{"mcp-protocol-version: 2024-11-05"}, kPing, 200, kPong},
        {{"MCP-Protocol-Version: 2025-06-18", "MCP-Protocol-Version: x"}, kPing, 200, kPong},
        {{"MCP-Protocol-Version: 2025-\xC3\xA9"}, kPing, 200, kPong},
        {{"MCP-Protocol-Version: 2025-11-25"},
         kPing,
         400,
         error_body(-32600, "unsupported MCP-Protocol-Version: 2025-11-25")},
        {{"MCP-Protocol-Version;"},
         kPing,
         400,
         error_body(-32600, "unsupported MCP-Protocol-Version: ")},
        // The Origin test comes first, then the version, then the body.
        {{"Origin: null", "MCP-Protocol-Version: 1"}, "\xFF", 403, foreign},
        {{"MCP-Protocol-Version: 1"},
         "\xFF",
         400,
         error_body(-32600, "unsupported MCP-Protocol-Version: 1")},
        // Bodies.
        {{}, "\xFF{}", 400, error_body(-32700, "request body is not UTF-8")},
        {{}, "\xEF\xBB\xBF\xEF\xBB\xBF" + kPing, 200, kPong},
        {{}, "[]", 400, error_body(-32600, "empty batch request")},
        {{}, R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, ""},
        {{}, R"([{"jsonrpc":"2.0","method":"notifications/initialized"}])", 202, ""},
        {{},
         R"([{"jsonrpc":"2.0","id":"a","method":"ping"},{"jsonrpc":"2.0","method":"notifications/initialized"},{"jsonrpc":"2.0","id":2,"method":"nope"}])",
         200,
         R"j([{"id":"a","jsonrpc":"2.0","result":{}},{"error":{"code":-32601,"message":"unsupported method: nope (this server provides initialize / tools / resources / prompts / ping)"},"id":2,"jsonrpc":"2.0"}])j"},
        // Content-Type and Accept are not looked at.
        {{"Content-Type: text/plain", "Accept: image/png"}, kPing, 200, kPong},
    };
    for (const Case& c : cases) {
        // Names the failing row by its first header, or by its body when it sends no header.
        const std::string label = c.headers.empty() ? c.body : c.headers.front();
        const HttpReply reply = test::send_http(port_, "POST", "/mcp", c.headers, c.body);
        EXPECT_EQ(reply.status, c.status) << label;
        EXPECT_EQ(reply.body, c.reply) << label;
        // Expected on refusals too, the 403 rows included; a browser would otherwise keep the
        // error body from the page.
        EXPECT_EQ(reply.headers.at("access-control-allow-origin"), "*") << label;
        // A 202 has no body, so it must not announce a type for one.
        if (c.status == 202) {
            EXPECT_EQ(reply.headers.count("content-type"), 0U) << label;
        } else {
            EXPECT_EQ(reply.headers.at("content-type"), "application/json") << label;
        }
    }

    // Nothing at all, an object cut short, nesting too deep, and two complete objects in a row:
    // the text after the first value is an error as well.
    for (const std::string& body : {std::string(), std::string("{"), deep, kPing + kPing}) {
        const HttpReply reply = test::send_http(port_, "POST", "/mcp", {}, body);
        EXPECT_EQ(reply.status, 400) << body;
        const auto error = nlohmann::json::parse(reply.body);
        EXPECT_EQ(error.at("error").at("code"), -32700) << body;
        // Only the prefix is compared, because the rest differs from one broken body to the next.
        EXPECT_TRUE(
            error.at("error").at("message").get<std::string>().starts_with("JSON parse failed: "))
            << reply.body;
    }
    // A POST that declares no body at all is the empty body.
    EXPECT_EQ(test::send_http(port_, "POST", "/mcp", {}, std::nullopt).status, 400);
}

// The limit is 2 * 1024 * 1024 = 2,097,152 bytes, and a body of exactly that size is still
// accepted.
TEST_F(McpHttp, BodyCapChunkedOrNot) {
    std::string fits = kPing;
    // Spaces after a JSON value are allowed, so the 40 bytes of kPing plus 2,097,112 spaces remain
    // a valid ping.
    fits.resize(2'097'152, ' ');
    std::string over = fits + " ";
    // A chunked request declares no total length, so its size is known only as the data arrives;
    // both ways must meet the same limit.
    for (const bool chunked : {false, true}) {
        HttpReply reply = test::send_http(port_, "POST", "/mcp", {}, fits, chunked);
        EXPECT_EQ(reply.status, 200) << chunked;
        EXPECT_EQ(reply.body, kPong) << chunked;
        // Refused before the Origin test.
        reply = test::send_http(port_, "POST", "/mcp", {"Origin: null"}, over, chunked);
        // The foreign origin alone would give 403, so a 413 shows that the size was judged first.
        EXPECT_EQ(reply.status, 413) << chunked;
    }
}

// When the headers disagree on where the body ends, the server must refuse the request instead of
// picking one reading. The requests are written to a raw socket to control every byte of them.
TEST_F(McpHttp, AmbiguousFramingIsRefused) {
    const std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    // 40 is the true length of kPing. The first case contradicts it with 41, the second adds
    // chunked coding, which the body does not use.
    for (const std::string& framing :
         {std::string("Content-Length: 41\r\nContent-Length: 40\r\n"),
          std::string("Content-Length: 40\r\nTransfer-Encoding: chunked\r\n")}) {
        test::RawConnection c(port_);
        ASSERT_TRUE(c.send(head + framing + "\r\n" + kPing));
        const auto reply = c.read_reply();
        ASSERT_TRUE(reply) << framing;
        EXPECT_EQ(test::reply_status(*reply), 400) << framing;
        // With the end of the body unknown, what follows on the connection cannot be told from a
        // new request, so it has to be closed.
        EXPECT_EQ(test::reply_header(*reply, "Connection"), "close") << framing;
    }
}

TEST_F(McpHttp, FixedRoutes) {
    // The foreign origin does not turn this into a 403: GET gets its fixed answer without the
    // Origin test.
    HttpReply reply = test::send_http(port_, "GET", "/mcp", {"Origin: null"});
    EXPECT_EQ(reply.status, 405);
    EXPECT_EQ(reply.body,
              R"j({"error":{"code":-32601,"message":"this server only provides POST /mcp (no )j"
              R"j(server-sent stream)"},"id":null,"jsonrpc":"2.0"})j");
    EXPECT_EQ(reply.headers.at("access-control-allow-origin"), "*");

    // Likewise, a version that POST would refuse with 400 plays no part here.
    reply = test::send_http(port_, "DELETE", "/mcp", {"MCP-Protocol-Version: 1"});
    EXPECT_EQ(reply.status, 405);
    EXPECT_EQ(reply.body,
              error_body(-32601, "this server keeps no session; DELETE is meaningless"));

    // A browser's preflight is answered for a foreign origin too; the POST that follows is where
    // the origin is tested.
    reply = test::send_http(port_, "OPTIONS", "/mcp", {"Origin: https://evil.example"});
    EXPECT_EQ(reply.status, 204);
    EXPECT_EQ(reply.body, "");
    // operator[] yields an empty string for a header that is not there, so a missing one shows up
    // as a plain mismatch.
    EXPECT_EQ(reply.headers["access-control-allow-methods"], "POST, GET, DELETE, OPTIONS");
    EXPECT_EQ(reply.headers["access-control-allow-headers"],
              "content-type, mcp-protocol-version, accept");
    EXPECT_EQ(reply.headers["access-control-max-age"], "600");
    EXPECT_EQ(reply.headers.at("access-control-allow-origin"), "*");

    reply = test::send_http(port_, "GET", "/healthz");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "ok");
    EXPECT_EQ(reply.headers["content-type"], "text/plain; charset=utf-8");
    // The CORS header belongs to the /mcp answers, not to this route.
    EXPECT_EQ(reply.headers.count("access-control-allow-origin"), 0U);

    EXPECT_EQ(test::send_http(port_, "GET", "/other").status, 404);
    // The slash at the end makes it another path, which is not served.
    EXPECT_EQ(test::send_http(port_, "POST", "/mcp/", {}, kPing).status, 404);
    // Either status will do; what matters is that PUT does not reach the ping.
    const long put = test::send_http(port_, "PUT", "/mcp", {}, kPing).status;
    EXPECT_TRUE(put == 404 || put == 405) << put;
}

// Each block starts a server of its own and checks its stderr, and in the failing cases its exit
// code too.
TEST(McpHttpStart, AddressesAndFailures) {
    // The start of stderr, to be followed by the address in its normalised form.
    const std::string banner =
        "[lorvane mcp] service ready (protocol 2025-06-18) | database is writable | write "
        "notes: off | maintenance: off | HTTP ";
    // The default and the normalised addresses: either the server is up there, or something
    // else on this machine holds the port; both name the address.
    for (const auto& [args, address] :
         std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"mcp", "--http"}, "127.0.0.1:3939"},
             {{"mcp", "--http", "localhost:4000"}, "127.0.0.1:4000"}}) {
        StartableHome home;
        auto server = home.start(args);
        const std::string err = wait_for_ready(*server);
        // Holds in both outcomes, because the banner is printed before the server tries to listen.
        EXPECT_TRUE(err.starts_with(banner + address + "\n")) << err;
        const bool ready =
            err.find(fmt::format("HTTP transport ready at http://{}/mcp (loopback only)\n",
                                 address)) != std::string::npos;
        const bool taken =
            err.find(fmt::format("Error: could not listen on {} (is the port in use?): ",
                                 address)) != std::string::npos;
        EXPECT_TRUE(ready || taken) << err;
    }
    {
        StartableHome home;
        auto server = home.start({"mcp", "--http", "0.0.0.0:3939"});
        EXPECT_EQ(server->wait_exit(), 1);
        // The whole of stderr: the address is refused before any banner is printed.
        EXPECT_EQ(server->err(),
                  "Error: --http only accepts a loopback address (e.g. 127.0.0.1:3939); got: "
                  "0.0.0.0:3939\n");
    }
    {
        // A port held by another listener (without SO_REUSEPORT, as ours binds).
        const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(holder, 0);
        // Zeroed, so the port is 0 and the kernel picks a free one at bind.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(holder, 1), 0);
        // Asks for the port that the kernel picked; it comes in network byte order.
        socklen_t length = sizeof address;
        ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
        const int port = ntohs(address.sin_port);
        StartableHome home;
        auto server = home.start({"mcp", "--http", fmt::format("127.0.0.1:{}", port)});
        EXPECT_EQ(server->wait_exit(), 1);
        EXPECT_EQ(server->err(),
                  fmt::format("{}127.0.0.1:{}\nError: could not listen on 127.0.0.1:{} (is the "
                              "port in use?): Address already in use\n",
                              banner, port, port));
        ::close(holder);
    }
    {
        StartableHome home;
        const int port = test::free_loopback_port();
        // Written before the start, since the server below gets no --http and has only this file
        // to learn the address from.
        test::write_file(home.home / "mcp.json",
                         fmt::format(R"({{"http": "localhost:{}"}})", port));
        auto server = home.start({"mcp"});
        ASSERT_TRUE(server->wait_for_port(port)) << server->err();
        EXPECT_EQ(test::send_http(port, "POST", "/mcp", {}, kPing).body, kPong);
        // Read after the ping, so this also shows that serving a request adds nothing to stderr.
        EXPECT_EQ(server->err(),
                  fmt::format("{}127.0.0.1:{}\n[lorvane mcp] HTTP transport ready at "
                              "http://127.0.0.1:{}/mcp (loopback only)\n",
                              banner, port, port));
    }
}

}  // namespace
}  // namespace lorvane::mcp
