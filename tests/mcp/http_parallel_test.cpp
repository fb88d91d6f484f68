// Many requests at once on one `lorvane mcp --http` server, the built binary on a free
// port: several MCP SDK clients calling together (tests/fixtures/mcp_http_parallel.js),
// and raw requests from threads where the test holds a lock meanwhile. They share one
// server state: its engine, its ingest flag, its note names and its log files.

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcp/agent_notes.hpp"
#include "support/binary_env.hpp"
#include "support/fixture_models.hpp"
#include "support/http_request.hpp"
#include "support/json_lines.hpp"
#include "support/llm_server.hpp"
#include "support/mcp_sdk.hpp"
#include "support/other_process.hpp"
#include "support/run_binary.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

namespace lorvane::mcp {
namespace {

namespace fs = std::filesystem;

// How many calls go out at once.
constexpr int kAtOnce = 8;

std::size_t count_of(std::string_view text, std::string_view part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string_view::npos;
         at = text.find(part, at + part.size())) {
        ++n;
    }
    return n;
}

// A vault of `notes` notes (its write folder not made yet) and the server's environment
// with the fixture models.
struct ParallelHome {
    test::TempDir dir;
    fs::path home = dir / "home";
    fs::path vault = dir / "vault";
    fs::path data = dir / "data";
    std::map<std::string, std::string> env =
        test::binary_env(dir.path(), vault, data, test::fixture_models_dir());
    int port = test::free_loopback_port();

    explicit ParallelHome(int notes) {
        fs::create_directories(vault);
        for (int i = 0; i < notes; ++i) {
            test::write_file(vault / fmt::format("n{}.md", i),
                             fmt::format("# Note {}\n\nwalnut harbour lantern {}\n", i, i));
        }
    }

    test::ServerProcess start() const {
        return test::ServerProcess(
            LORVANE_BINARY, {"mcp", "--http", fmt::format("127.0.0.1:{}", port)}, env, dir.path());
    }

    std::optional<nlohmann::json> run_clients(const std::string& checks, int clients, int calls) {
        return test::run_mcp_sdk_script(dir.path(), "mcp_http_parallel.js",
                                        {{"url", fmt::format("http://127.0.0.1:{}/mcp", port)},
                                         {"checks", checks},
                                         {"clients", clients},
                                         {"calls", calls}});
    }

    // One tools/call as a raw request; the tool result.
    nlohmann::json call(const std::string& tool) const {
        const test::HttpReply reply = test::send_http(
            port, "POST", "/mcp", {},
            nlohmann::json({{"jsonrpc", "2.0"},
                            {"id", 1},
                            {"method", "tools/call"},
                            {"params", {{"name", tool}, {"arguments", nlohmann::json::object()}}}})
                .dump());
        EXPECT_EQ(reply.status, 200) << reply.body;
        return nlohmann::json::parse(reply.body).at("result");
    }
};

std::string result_text(const nlohmann::json& result) {
    return result.at("content").at(0).at("text").get<std::string>();
}

TEST(McpHttpParallel, FirstCallsOpenOneEngineAndNoLogLineIsMixed) {
    test::LlmServer llm;
    llm.answer({"walnut harbour lantern [S1]", "served-model", std::pair{12u, 7u}});
    // The asks of each round get their answers at one moment, so they book them together.
    llm.answer_together({kAtOnce / 4, kAtOnce});
    ParallelHome home(6);
    home.env["EVIDENCE_VECTOR_STRONG_MAX"] = "4.0";
    home.env["EVIDENCE_VECTOR_WEAK_MAX"] = "4.0";
    home.env["LLM_BASE_URL"] = llm.url("/v1");
    home.env["LLM_MODEL"] = "main-model";
    // Every engine open names its fast model once in the engine's log.
    home.env["LLM_FAST_MODEL"] = "fast-model";
    home.env["SPDLOG_LEVEL"] = "lorvane::engine=info";
    for (const char* command : {"ingest", "index"}) {
        const test::RunResult built = test::run_lorvane({{command}, home.env, home.dir.path(), ""});
        ASSERT_EQ(built.exit_code, 0) << built.err;
    }

    test::ServerProcess server = home.start();
    ASSERT_TRUE(server.wait_for_port(home.port)) << server.err();
    const int calls = kAtOnce;
    const std::optional<nlohmann::json> out = home.run_clients("first_calls", 4, calls);
    ASSERT_TRUE(out);
    EXPECT_EQ(count_of(server.err(), "fast model enabled: fast-model"), 1u) << server.err();

    // One whole audit line per call, none lost.
    std::map<std::string, int> audited;
    for (const nlohmann::json& record : test::read_json_lines(home.home / "mcp-audit.jsonl")) {
        EXPECT_TRUE(record.at("ok").get<bool>()) << record;
        ++audited[record.at("tool").get<std::string>()];
    }
    const int asks = calls / 4 + calls;
    const std::map<std::string, int> expected = {{"ask_kb", asks},
                                                 {"index_status", calls / 4},
                                                 {"list_scope", calls / 4},
                                                 {"search_kb", calls / 4}};
    EXPECT_EQ(audited, expected);
    // One whole usage line per answered ask.
    EXPECT_EQ(llm.count(), static_cast<std::size_t>(asks));
    const std::vector<nlohmann::json> usage = test::read_json_lines(home.home / "mcp-usage.jsonl");
    EXPECT_EQ(usage.size(), static_cast<std::size_t>(asks));
    for (const nlohmann::json& record : usage) {
        EXPECT_EQ(record.at("tokens"), 19) << record;
        EXPECT_EQ(record.at("tool"), "ask_kb") << record;
    }
}

TEST(McpHttpParallel, TwoIngestsAtOnceGiveOneRunAndOneRefusal) {
    ParallelHome home(20);
    test::ServerProcess server = home.start();
    ASSERT_TRUE(server.wait_for_port(home.port)) << server.err();
    // The engine is open and the database made before another process holds its writes.
    ASSERT_FALSE(home.call("index_status").at("isError").get<bool>());

    std::mutex mutex;
    std::condition_variable answered;
    std::vector<nlohmann::json> results;
    std::vector<std::thread> callers;
    {
        // The run that gets in waits for the database while the other call arrives.
        const test::OtherProcess holder(test::kHoldWrite, home.data / "rag.sqlite");
        for (int i = 0; i < 2; ++i) {
            callers.emplace_back([&] {
                nlohmann::json result = home.call("ingest_now");
                const std::lock_guard lock(mutex);
                results.push_back(std::move(result));
                answered.notify_all();
            });
        }
        std::unique_lock lock(mutex);
        answered.wait(lock, [&] { return !results.empty(); });
        EXPECT_TRUE(results[0].at("isError").get<bool>());
        EXPECT_EQ(result_text(results[0]),
                  "ingest failed: Invalid data: an ingest is already running; only one "
                  "ingestion writer is allowed");
    }
    for (std::thread& caller : callers) {
        caller.join();
    }
    ASSERT_EQ(results.size(), 2u);
    const std::string ran = result_text(results[1]);
    EXPECT_FALSE(results[1].at("isError").get<bool>()) << ran;
    EXPECT_TRUE(ran.starts_with("ingest complete (")) << ran;
    EXPECT_NE(ran.find("created 20"), std::string::npos) << ran;

    // After the run, the next one is let in.
    const nlohmann::json third = home.call("ingest_now");
    EXPECT_FALSE(third.at("isError").get<bool>()) << third;
    EXPECT_NE(result_text(third).find("skipped 20"), std::string::npos) << third;
}

TEST(McpHttpParallel, NotesRememberedTogetherEachGetTheirOwnFile) {
    ParallelHome home(0);
    home.env["LORVANE_MCP_ALLOW_WRITE"] = "true";
    home.env["LORVANE_MCP_INGEST_AFTER_WRITE"] = "false";
    test::ServerProcess server = home.start();
    ASSERT_TRUE(server.wait_for_port(home.port)) << server.err();
    const int calls = kAtOnce;
    const std::optional<nlohmann::json> out = home.run_clients("remember", 3, calls);
    ASSERT_TRUE(out);

    const fs::path inbox = home.vault / "_inbox_mcp";
    std::set<std::string> paths;
    bool numbered = false;
    for (const nlohmann::json& note : *out) {
        const std::string path = note.at("path");
        EXPECT_TRUE(paths.insert(path).second) << "two replies name " << path;
        const std::string written = test::read_file(home.vault / path);
        EXPECT_TRUE(written.ends_with("\n\n" + note.at("text").get<std::string>() + "\n"))
            << path << ": " << written;
        numbered = numbered || std::regex_match(path, std::regex(R"(.*-\d{6}-\d+\.md)"));
    }
    // Far more calls than seconds passed: some shared a stamp and took a counter.
    EXPECT_TRUE(numbered);

    std::set<std::string> files;
    for (const fs::directory_entry& entry : fs::directory_iterator(inbox)) {
        files.insert("_inbox_mcp/" + entry.path().filename().string());
    }
    std::set<std::string> expected = paths;
    expected.insert("_inbox_mcp/_mcp_audit.jsonl");
    EXPECT_EQ(files, expected);  // no left-over temporary file either

    std::set<std::string> audited;
    for (const nlohmann::json& record : test::read_json_lines(inbox / "_mcp_audit.jsonl")) {
        const std::string path = record.at("path");
        audited.insert(path);
        EXPECT_EQ(record.at("sha256"), sha256_hex(test::read_file(home.vault / path))) << path;
    }
    EXPECT_EQ(audited, paths);
    EXPECT_EQ(test::read_json_lines(home.home / "mcp-audit.jsonl").size(),
              static_cast<std::size_t>(calls));
}

}  // namespace
}  // namespace lorvane::mcp
