/*
 * Turns an index status and the server settings into what an agent gets to know about them. Each
 * report is built from the same values twice, once as text and once as JSON, and returned as a
 * pair. The tool list follows from the settings alone and goes into both halves of the scope
 * report. Nothing is read from disk here, so a report is only as fresh as the status passed in.
 * The halves are written out separately: a fact changed in one has to be changed in the other by
 * hand.
 */
#include "mcp/status_tools.hpp"

#include <fmt/format.h>

namespace lorvane::mcp {

namespace {

using nlohmann::json;

// A missing value becomes JSON null rather than an absent key, so the structured value keeps the
// same shape either way.
json optional_text(const std::optional<std::string>& value) {
    return value ? json(*value) : json(nullptr);
}

}  // namespace

// Adds the tools group by group. read_only wins over the other switches because it returns before
// they are looked at: with read_only, allow_maintenance and allow_write all true, the result is
// still the first five tools.
std::vector<std::string> mode_tool_list(const McpSettings& settings) {
    std::vector<std::string> tools = {"search_kb", "ask_kb", "read_doc", "list_scope",
                                      "index_status"};
    if (settings.read_only) {
        return tools;
    }
    tools.emplace_back("ingest_now");
    if (settings.allow_maintenance) {
        tools.insert(tools.end(), {"reindex", "archive_doc", "restore_doc", "forget_doc"});
    }
    // Independent of the maintenance switch: allow_write alone gives eight tools, both switches
    // together give twelve.
    if (settings.allow_write) {
        tools.insert(tools.end(), {"remember", "append_note"});
    }
    return tools;
}

// The base is named from two sources: the first text line and the top-level "vault" come from the
// status, the folder paths from the `vault` argument. The caller has to pass both for the same
// base, or the report contradicts itself.
StatusText list_scope_text(const engine::EngineIndexStatus& status, const McpSettings& settings,
                           const std::filesystem::path& vault, std::string_view mode_summary,
                           json budget) {
    const std::vector<std::string> tools = mode_tool_list(settings);
    // This stays below the vault only while write_dir is relative, as settings validation leaves
    // it: the path operator drops its left side when the right side is absolute.
    const std::string write_dir = (vault / settings.write_dir).string();
    const std::string inbox = (vault / ".inbox").string();
    const std::string inbox_archive = (vault / ".inbox-archive").string();

    std::string text = fmt::format("knowledge base: {}\n", status.vault);
    text += fmt::format("write dir: {}\n", write_dir);
    text += fmt::format(
        "inbox: {} (where the user drops files; converted automatically; agents must not write "
        "here)\n",
        inbox);
    text += fmt::format("archive: {} (originals after conversion; read-only)\n", inbox_archive);
    text +=
        "indexed: md/markdown/txt; convertible: pdf/docx/pptx/xlsx/csv/html/epub (via .inbox)\n";
    text +=
        fmt::format("size: {} documents / {} chunks (indexed {}, pending {}, failed {})\n",
                    status.documents, status.chunks, status.indexed, status.pending, status.errors);
    text += fmt::format("index version: {}; embedding: {} ({} dims)\n", status.index_version,
                        status.embedding_model, status.embedding_dim);
    text += fmt::format("LLM: {}\n", status.llm_model
                                         ? *status.llm_model
                                         : "not configured (ask degrades to retrieval-only)");
    text +=
        "\nviews: all / my_opinion_lib (my opinions; notes need knowledge_stage: opinion) / "
        "material_lib (external material) / timeline_lib (by time)";
    text += fmt::format("\nrun mode: {}", mode_summary);
    text += fmt::format("\navailable tools: {}", fmt::join(tools, ", "));

    const bool read_only = settings.read_only;
    // In these braces a list made up only of pairs that start with a string becomes an object, and
    // any other list an array; so "formats" is an object and its "indexed" an array of three. The
    // flags under "mode" are masked with read_only to agree with mode_tool_list, which ignores
    // both switches in that mode.
    json structured = {
        {"budget", std::move(budget)},
        {"chunks", status.chunks},
        {"documents", status.documents},
        {"embedding_dim", status.embedding_dim},
        {"embedding_model", status.embedding_model},
        {"errors", status.errors},
        {"formats",
         {{"convertible", {"pdf", "docx", "pptx", "xlsx", "csv", "html", "epub"}},
          {"indexed", {"md", "markdown", "txt"}}}},
        {"inbox",
         {{"auto_process",
           "desktop watcher (on by default; checks every 1s, processes after 2s stable)"},
          {"binary",
           "converted copies go under notes/<category>/; originals to .inbox-archive/YYYY-MM/"},
          {"failures", "failed originals stay in .inbox; no empty notes are created"},
          {"text", "md/markdown/txt move to write_dir/_from_inbox/ and are ingested directly"}}},
        {"index_version", status.index_version},
        {"indexed", status.indexed},
        {"llm_model", optional_text(status.llm_model)},
        {"mode",
         {{"maintenance", settings.allow_maintenance && !read_only},
          {"read_only", read_only},
          {"summary", mode_summary},
          {"write", settings.allow_write && !read_only}}},
        {"paths",
         {{"inbox", inbox},
          {"inbox_archive", inbox_archive},
          {"vault", vault.string()},
          {"write_dir", write_dir}}},
        {"pending", status.pending},
        {"tools", tools},
        {"vault", status.vault},
    };
    return {std::move(text), std::move(structured)};
}

StatusText index_status_text(const engine::EngineIndexStatus& status) {
    std::string text =
        fmt::format("documents {}; chunks {} (indexed {}, pending {}, failed {})\n",
                    status.documents, status.chunks, status.indexed, status.pending, status.errors);
    text += fmt::format("index version {}; model {} ({} dims)\n", status.index_version,
                        status.embedding_model, status.embedding_dim);
    json last_ingest = nullptr;
    // A run that has not finished shows as "running" in the text but as a null finished_at in the
    // structured value; last_ingest itself is null only when there is no run at all.
    if (const auto& run = status.last_ingest) {
        text += fmt::format("last ingest: {} -> {}\n", run->started_at,
                            run->finished_at ? *run->finished_at : "running");
        text += fmt::format("last ingest status: {}\n", run->status);
        last_ingest = {{"finished_at", optional_text(run->finished_at)},
                       {"started_at", run->started_at},
                       {"status", run->status}};
    } else {
        text += "last ingest: none (ingest may never have run)\n";
    }
    // Pending chunks come first because the agent can act on them itself. With 3 pending and 2
    // failed, the closing advice names only ingest_now; the failed count still stands in the first
    // line.
    if (status.pending >= 1) {
        text += "there are unindexed chunks; call ingest_now to update the index.";
    } else if (status.errors >= 1) {
        text += "some chunks failed; see the desktop Health page for details.";
    } else {
        text += "the index is up to date.";
    }
    json structured = {
        {"chunks", status.chunks},
        {"documents", status.documents},
        {"embedding_dim", status.embedding_dim},
        {"embedding_model", status.embedding_model},
        {"errors", status.errors},
        {"index_version", status.index_version},
        {"indexed", status.indexed},
        {"last_ingest", std::move(last_ingest)},
        {"llm_model", optional_text(status.llm_model)},
        {"pending", status.pending},
    };
    return {std::move(text), std::move(structured)};
}

}  // namespace lorvane::mcp
