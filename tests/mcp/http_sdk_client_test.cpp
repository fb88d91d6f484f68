// The MCP server over loopback HTTP as an agent's client sees it: the official MCP
// TypeScript SDK's Streamable HTTP client, run by the machine's node
// (tests/fixtures/mcp_http_client.js), against the built binary on a free port.

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "guide/agent_guide.hpp"
#include "support/binary_env.hpp"
#include "support/json_lines.hpp"
#include "support/mcp_sdk.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

namespace lorvane::mcp {
namespace {

namespace fs = std::filesystem;

TEST(McpHttpSdkClient, WorksAsOverStdio) {
    test::TempDir dir;
    const fs::path vault = dir / "vault";
    for (int i = 0; i < 5; ++i) {
        test::write_file(vault / fmt::format("notes/{}.md", i), fmt::format("note {}\n", i));
    }
    test::write_sdk_read_notes(dir.path(), vault);
    test::write_file(dir / "guide.md", guide::agent_guide());

    const int port = test::free_loopback_port();
    test::ServerProcess server(LORVANE_BINARY, {"mcp", "--http", fmt::format("127.0.0.1:{}", port)},
                               test::binary_env(dir.path(), vault, dir / "data", dir / "models"),
                               dir.path());
    ASSERT_TRUE(server.wait_for_port(port)) << server.err();

    const nlohmann::json scenario = {
        {"url", fmt::format("http://127.0.0.1:{}/mcp", port)},
        {"guide", (dir / "guide.md").string()},
    };
    ASSERT_TRUE(test::run_mcp_sdk_script(dir.path(), "mcp_http_client.js", scenario));

    // One audit line per tool call, the parallel ones included.
    const std::vector<nlohmann::json> audit =
        test::read_json_lines(dir / "home" / "mcp-audit.jsonl");
    for (const nlohmann::json& line : audit) {
        EXPECT_TRUE(line.contains("tool")) << line;
    }
    EXPECT_EQ(audit.size(), 2U + 3U + 2U + 24U);
    // The server is still serving: the client's close ends nothing on this side.
    EXPECT_EQ(server.wait_exit(100), -1);
}

}  // namespace
}  // namespace lorvane::mcp
