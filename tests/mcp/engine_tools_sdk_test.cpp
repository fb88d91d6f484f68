// The engine tools as an agent's client sees them: the official MCP TypeScript SDK starts
// the built binary over stdio (tests/fixtures/mcp_stdio_client.js) on a small vault
// with the fixture model, and, for asks, an LLM endpoint on 127.0.0.1.

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcp/token_budget.hpp"
#include "support/binary_env.hpp"
#include "support/fixture_models.hpp"
#include "support/llm_server.hpp"
#include "support/mcp_sdk.hpp"
#include "support/temp_dir.hpp"

namespace lorvane::mcp {
namespace {

namespace fs = std::filesystem;

// A vault of four notes, a usage log with 999 tokens of today, a daily budget of 1000.
struct EngineSession {
    // Has to stay the first member, since the paths and the environment below are built from it.
    // It is also destroyed last, after everything that refers to the folder.
    test::TempDir dir;
    fs::path home = dir / "home";
    fs::path vault = dir / "vault";
    // Left open to change: a test adds its LLM and timeout settings here before it calls run.
    std::map<std::string, std::string> env =
        test::binary_env(dir.path(), vault, dir / "data", test::fixture_models_dir());

    EngineSession() {
        // Uses CRLF line endings and repeats one phrase on three lines, while cjk.md has LF
        // endings and text without spaces between words.
        test::write_file(vault / "crlf.md",
                         "# Harbour\r\n\r\nwalnut harbour lantern\r\nwalnut harbour lantern\r\n"
                         "walnut harbour lantern\r\n");
        test::write_file(vault / "cjk.md", "# 灯塔\n\n湖边的灯塔在夜里亮着。\n");
        test::write_file(vault / "other.md", "# Other\n\nplain words about nothing\n");
        test::write_file(vault / "more.md", "# More\n\nanother plain note\n");
        env["EVIDENCE_VECTOR_STRONG_MAX"] = "4.0";
        env["EVIDENCE_VECTOR_WEAK_MAX"] = "4.0";
        env["LORVANE_MCP_DAILY_TOKENS"] = "1000";
        // 999 tokens already booked today.
        const UsagePeriodKeys keys = usage_period_keys();
        // One JSON object on one line. The closing newline matters because a record appended later
        // has to start on a line of its own.
        test::write_file(home / "mcp-usage.jsonl", nlohmann::json({{"at", "x"},
                                                                   {"day", keys.day},
                                                                   {"tokens", 999},
                                                                   {"tool", "ask_kb"},
                                                                   {"week", keys.week}})
                                                           .dump() +
                                                       "\n");
    }

    // Hands the scenario to the client script, with checks naming the set of checks to run. The
    // environment is read here, so changes made after this call have no effect on it.
    std::string run(const std::string& checks) {
        return test::run_mcp_sdk_scenario(dir.path(), {{"binary", LORVANE_BINARY},
                                                       {"args", {"mcp"}},
                                                       {"env", env},
                                                       {"cwd", dir.path().string()},
                                                       {"checks", checks},
                                                       {"deleted", (vault / "cjk.md").string()}});
    }
};

TEST(McpEngineToolsSdk, StatusIngestSearchDatesAndAnAskWithoutLlm) {
    // No LLM settings are added to the environment in this test, which gives the ask its case
    // without an LLM.
    EngineSession session;
    session.run("search");
}

TEST(McpEngineToolsSdk, BudgetLetsTheLastAskRunAndBooksItsTokens) {
    test::LlmServer server;
    // The pair is the token usage that the endpoint reports: 12 + 7 = 19.
    server.answer({"walnut harbour lantern [S1]", "served-model", std::pair{12u, 7u}});
    EngineSession session;
    session.env["LLM_BASE_URL"] = server.url("/v1");
    session.env["LLM_MODEL"] = "main-model";
    session.run("budget");
    // The ask starts at 999 of 1000, so the budget still lets it run, and its cost is booked in
    // full: 999 + 19 = 1018, above the limit.
    EXPECT_EQ(token_usage_totals({session.home / "mcp-usage.jsonl", 1000, 0}).used_today, 1018u);
}

TEST(McpEngineToolsSdk, AnAskPastItsTimeOutAnswersAtOnceAndBooksNothing) {
    test::LlmServer server;
    server.no_answer();
    EngineSession session;
    session.env["LLM_BASE_URL"] = server.url("/v1");
    session.env["LLM_MODEL"] = "main-model";
    session.env["LLM_TIMEOUT_SECS"] = "120";
    // The ask's own limit of 1 second is far below the 120 seconds of the LLM client, so it is the
    // one that ends the call.
    session.env["LORVANE_MCP_ASK_TIMEOUT_SECS"] = "1";
    session.run("timeout");
    // The seeded 999 are unchanged, since an ask without an answer has no usage to book.
    EXPECT_EQ(token_usage_totals({session.home / "mcp-usage.jsonl", 1000, 0}).used_today, 999u);
}

}  // namespace
}  // namespace lorvane::mcp
