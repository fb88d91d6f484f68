// The MCP server as an agent's client sees it: the official MCP TypeScript SDK, run by the
// machine's node, starts the built binary over stdio (tests/fixtures/mcp_stdio_client.js).

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "guide/agent_guide.hpp"
#include "support/binary_env.hpp"
#include "support/json_lines.hpp"
#include "support/mcp_sdk.hpp"
#include "support/temp_dir.hpp"

namespace lorvane::mcp {
namespace {

namespace fs = std::filesystem;

// One server run with its own folder, so settings and audit lines from one session can't reach
// another. A test puts any mcp.json into home before calling run(), which starts the server, and
// reads audit() afterwards. The path members use dir in their initialisers, so dir has to come
// first.
struct Session {
    test::TempDir dir;
    fs::path vault = dir / "vault";
    fs::path home = dir / "home";
    std::size_t notes = 0;

    Session() {
        for (int i = 0; i < 446; ++i) {
            test::write_file(vault / fmt::format("notes/{:03}.md", i), fmt::format("note {}\n", i));
        }
        test::write_sdk_read_notes(dir.path(), vault);
        test::write_file(vault / "B.md", "upper");
        test::write_file(vault / "a-b.md", "dash");
        // Neither this file nor the lock file below counts as a note, since listing skips dot
        // folders and "~$" names.
        test::write_file(vault / ".obsidian/app.json", "{}");
        test::write_file(vault / "~$lock.md", "office lock file");
        // Kept by hand: 446 numbered notes, B.md and a-b.md make 448, which leaves two to come
        // from write_sdk_read_notes. Change it together with the files above.
        notes = 450;
    }

    // Runs the scenario's checks; returns the server's stderr.
    std::string run(const std::string& checks, const std::vector<std::string>& args) {
        // Written beside the vault, not in it, so it doesn't add to the number of notes.
        test::write_file(dir / "guide.md", guide::agent_guide());
        const nlohmann::json scenario = {
            {"binary", LORVANE_BINARY},
            {"args", args},
            {"env", test::binary_env(dir.path(), vault, dir / "data", dir / "models")},
            {"cwd", dir.path().string()},
            {"guide", (dir / "guide.md").string()},
            {"notes", notes},
            {"checks", checks},
        };
        return test::run_mcp_sdk_scenario(dir.path(), scenario);
    }

    std::vector<nlohmann::json> audit() const {
        return test::read_json_lines(home / "mcp-audit.jsonl");
    }
};

TEST(McpSdkClient, DefaultModeListsBrowsesAndReads) {
    Session session;
    const std::string err = session.run("default", {"mcp"});
    // Compares the whole of stderr, so one extra line of output fails the test.
    EXPECT_EQ(err,
              "[lorvane mcp] service ready (protocol 2025-06-18) | database is writable | write "
              "notes: off | maintenance: off\n");
    const auto audit = session.audit();
    // Has to stop the test on a mismatch: the loop below indexes the expected list by the audit's
    // length and would run past its end.
    ASSERT_EQ(audit.size(), 10U);
    // Failed calls are logged too, down to a tool name that doesn't exist, and the lines keep this
    // order.
    const std::vector<std::pair<std::string, bool>> expected = {
        {"read_doc", true},  {"read_doc", true},     {"read_doc", true},   {"read_doc", false},
        {"read_doc", false}, {"read_doc", false},    {"search_kb", false}, {"remember", false},
        {"reindex", false},  {"no_such_tool", false}};
    for (std::size_t i = 0; i < audit.size(); ++i) {
        EXPECT_EQ(audit[i].at("tool"), expected[i].first) << i;
        EXPECT_EQ(audit[i].at("ok"), expected[i].second) << i;
    }
    EXPECT_EQ(audit[2].at("detail"), "新建/my note#1.md");
    EXPECT_EQ(audit[6].at("detail"), "x");
    // Nothing here needs the stores.
    EXPECT_FALSE(fs::exists(session.dir / "data"));
}

TEST(McpSdkClient, ReadOnlyAndAllOnModes) {
    {
        Session session;
        // The file allows both kinds of change, yet the --read-only flag given below decides what
        // the server announces.
        test::write_file(session.home / "mcp.json",
                         R"j({"allow_write": true, "allow_maintenance": true})j");
        const std::string err = session.run("read_only", {"mcp", "--read-only"});
        EXPECT_NE(err.find("| read-only (does not write even the database) |"), std::string::npos)
            << err;
    }
    {
        Session session;
        // The folder is given without a final slash; the ready line prints it as "notes/agent/".
        test::write_file(session.home / "mcp.json",
                         R"j({"allow_write": true, "allow_maintenance": true, "write_dir": )j"
                         R"j("notes/agent"})j");
        const std::string err = session.run("all_on", {"mcp"});
        EXPECT_NE(err.find("write notes: on (dir notes/agent/, auto-ingest after writes, max 256 "
                           "KB per write) | maintenance: on (reindex / archive / delete)"),
                  std::string::npos)
            << err;
        EXPECT_EQ(session.audit().size(), 4U);
    }
}

}  // namespace
}  // namespace lorvane::mcp
