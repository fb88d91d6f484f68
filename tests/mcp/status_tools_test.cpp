/*
 * Pins down the texts and JSON that the MCP status tools return, and the list of tools offered in
 * each mode. One sample status feeds the scope and index tests, which then change single fields of
 * it to reach the other wordings. Texts are compared in full or by fragment and much of the JSON
 * by its dump, so a change of wording, key or tool order shows up here.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcp/status_tools.hpp"

namespace lorvane::mcp {
namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;

// The chunk counts add up: 5 indexed, 3 pending and 2 failed make 10. llm_model and last_ingest
// stay unset, which gives the null and "none" forms until a test fills them in.
engine::EngineIndexStatus sample_status() {
    engine::EngineIndexStatus s;
    s.index_version = "v3";
    s.embedding_model = "bge-small-zh-v1.5";
    s.vault = "/vault";
    s.embedding_dim = 512;
    s.documents = 4;
    s.chunks = 10;
    s.indexed = 5;
    s.pending = 3;
    s.errors = 2;
    return s;
}

TEST(StatusTools, ToolListOfEachMode) {
    McpSettings s;
    EXPECT_EQ(mode_tool_list(s), (Strings{"search_kb", "ask_kb", "read_doc", "list_scope",
                                          "index_status", "ingest_now"}));
    // Maintenance adds reindex, archive_doc, restore_doc and forget_doc; writing adds remember and
    // append_note after them.
    s.allow_write = true;
    s.allow_maintenance = true;
    EXPECT_EQ(mode_tool_list(s), (Strings{"search_kb", "ask_kb", "read_doc", "list_scope",
                                          "index_status", "ingest_now", "reindex", "archive_doc",
                                          "restore_doc", "forget_doc", "remember", "append_note"}));
    // read_only wins over both switches, which are still on, and also takes ingest_now out of the
    // list.
    s.read_only = true;
    EXPECT_EQ(mode_tool_list(s),
              (Strings{"search_kb", "ask_kb", "read_doc", "list_scope", "index_status"}));
}

TEST(StatusTools, ListScope) {
    McpSettings settings;
    settings.allow_write = true;
    settings.read_only = false;
    const json budget = {{"daily_left", nullptr}};
    const StatusText out = list_scope_text(sample_status(), settings, "/vault", "MODE", budget);
    EXPECT_EQ(out.text,
              "knowledge base: /vault\n"
              "write dir: /vault/_inbox_mcp\n"
              "inbox: /vault/.inbox (where the user drops files; converted automatically; agents "
              "must not write here)\n"
              "archive: /vault/.inbox-archive (originals after conversion; read-only)\n"
              "indexed: md/markdown/txt; convertible: pdf/docx/pptx/xlsx/csv/html/epub (via "
              ".inbox)\n"
              "size: 4 documents / 10 chunks (indexed 5, pending 3, failed 2)\n"
              "index version: v3; embedding: bge-small-zh-v1.5 (512 dims)\n"
              "LLM: not configured (ask degrades to retrieval-only)\n"
              "\nviews: all / my_opinion_lib (my opinions; notes need knowledge_stage: opinion) / "
              "material_lib (external material) / timeline_lib (by time)"
              "\nrun mode: MODE"
              "\navailable tools: search_kb, ask_kb, read_doc, list_scope, index_status, "
              "ingest_now, remember, append_note");
    const json& v = out.structured;
    EXPECT_EQ(v["budget"], budget);
    EXPECT_EQ(v["llm_model"], nullptr);
    // nlohmann::json keeps object keys sorted by default, so the dump can be compared as fixed
    // text.
    EXPECT_EQ(v["mode"].dump(),
              R"({"maintenance":false,"read_only":false,"summary":"MODE","write":true})");
    EXPECT_EQ(v["paths"].dump(),
              R"({"inbox":"/vault/.inbox","inbox_archive":"/vault/.inbox-archive",)"
              R"("vault":"/vault","write_dir":"/vault/_inbox_mcp"})");
    // Six base tools plus the two for writing.
    EXPECT_EQ(v["tools"].size(), 8u);
    EXPECT_EQ(v["formats"]["indexed"], json({"md", "markdown", "txt"}));
    EXPECT_EQ(v["chunks"], 10);
    EXPECT_EQ(v["vault"], "/vault");

    // allow_write is still true from above, yet the mode must report write and maintenance as
    // false: it shows what is in effect, not the raw switches.
    settings.read_only = true;
    settings.allow_maintenance = true;
    auto status = sample_status();
    status.llm_model = "gpt-x";
    const StatusText ro = list_scope_text(status, settings, "/vault", "MODE", nullptr);
    EXPECT_EQ(ro.structured["mode"].dump(),
              R"({"maintenance":false,"read_only":true,"summary":"MODE","write":false})");
    EXPECT_EQ(ro.structured["budget"], nullptr);
    EXPECT_EQ(ro.structured["llm_model"], "gpt-x");
    // The newlines on both sides prove that the line holds the model name and nothing else.
    EXPECT_NE(ro.text.find("\nLLM: gpt-x\n"), std::string::npos);
}

TEST(StatusTools, IndexStatus) {
    auto status = sample_status();
    // The closing hint depends on the counts in order: pending chunks are named first, even with 2
    // failures present; failures come next, and the index is up to date when both are 0.
    StatusText out = index_status_text(status);
    EXPECT_EQ(out.text,
              "documents 4; chunks 10 (indexed 5, pending 3, failed 2)\n"
              "index version v3; model bge-small-zh-v1.5 (512 dims)\n"
              "last ingest: none (ingest may never have run)\n"
              "there are unindexed chunks; call ingest_now to update the index.");
    EXPECT_EQ(out.structured.dump(),
              R"({"chunks":10,"documents":4,"embedding_dim":512,"embedding_model":)"
              R"("bge-small-zh-v1.5","errors":2,"index_version":"v3","indexed":5,)"
              R"("last_ingest":null,"llm_model":null,"pending":3})");

    status.pending = 0;
    // With no finish time the text shows the status after the arrow, and the JSON holds null.
    status.last_ingest = storage::LatestIngestRun{"running", "2026-01-31T10:00:00.000Z", {}};
    out = index_status_text(status);
    EXPECT_NE(out.text.find("last ingest: 2026-01-31T10:00:00.000Z -> running\n"
                            "last ingest status: running\n"
                            "some chunks failed; see the desktop Health page for details."),
              std::string::npos);
    EXPECT_EQ(out.structured["last_ingest"].dump(),
              R"({"finished_at":null,"started_at":"2026-01-31T10:00:00.000Z","status":"running"})");

    status.errors = 0;
    status.last_ingest->finished_at = "2026-01-31T10:01:00.000Z";
    status.last_ingest->status = "success";
    out = index_status_text(status);
    EXPECT_NE(out.text.find("-> 2026-01-31T10:01:00.000Z\nlast ingest status: success\n"
                            "the index is up to date."),
              std::string::npos);
}

}  // namespace
}  // namespace lorvane::mcp
