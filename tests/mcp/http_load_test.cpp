// `lorvane mcp --http` under connections that hold on: idle ones and ones that send their
// head a byte at a time must not keep an agent's request waiting, nor add threads; and
// many SDK clients at once are all answered.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fixture_models.hpp"
#include "support/http_request.hpp"
#include "support/mcp_home.hpp"
#include "support/mcp_sdk.hpp"
#include "support/raw_http.hpp"
#include "support/server_process.hpp"

namespace lorvane::mcp {
namespace {

const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
const std::string kPong = R"({"id":1,"jsonrpc":"2.0","result":{}})";

// The server over the one-note vault with the fixture models, so tools open the engine.
struct LoadHome : test::McpHome {
    int port = test::free_loopback_port();
    std::unique_ptr<test::ServerProcess> process;
    test::ServerProcess& server;

    LoadHome() : server(start()) {}

    test::ServerProcess& start() {
        env = test::binary_env(dir.path(), vault, dir / "data", test::fixture_models_dir());
        process = std::make_unique<test::ServerProcess>(
            LORVANE_BINARY,
            std::vector<std::string>{"mcp", "--http", fmt::format("127.0.0.1:{}", port)}, env,
            dir.path());
        return *process;
    }
};

TEST(McpHttpLoad, PingIsAnsweredBesideIdleAndTricklingConnections) {
    test::raise_open_file_limit();
    LoadHome home;
    ASSERT_TRUE(home.server.wait_for_port(home.port)) << home.server.err();
    ASSERT_EQ(test::send_http(home.port, "POST", "/mcp", {}, kPing).body, kPong);
    const std::size_t threads = test::thread_count(home.server.pid());
    {
        test::SlowClients slow(home.port, 500, 64);
        ASSERT_EQ(slow.connected(), 564U);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(test::send_http(home.port, "POST", "/mcp", {}, kPing).body, kPong);
        }
        EXPECT_EQ(test::thread_count(home.server.pid()), threads);
    }
    EXPECT_EQ(test::send_http(home.port, "GET", "/healthz").body, "ok");
}

TEST(McpHttpLoad, FiftySdkClientsAtOnceAreAllAnswered) {
    LoadHome home;
    ASSERT_TRUE(home.server.wait_for_port(home.port)) << home.server.err();
    const std::optional<nlohmann::json> out =
        test::run_mcp_sdk_script(home.dir.path(), "mcp_http_parallel.js",
                                 {{"url", fmt::format("http://127.0.0.1:{}/mcp", home.port)},
                                  {"checks", "status"},
                                  {"clients", 50},
                                  {"calls", 50}});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->size(), 50U);
}

}  // namespace
}  // namespace lorvane::mcp
