#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "retrieval/records.hpp"

// The MCP server's shared state as the request handler sees it: one operation per tool
// body, the audit line, and six accessors for the server's mode, write folder and vault.
// One object serves every request of a server run; every operation may be called from
// several threads at once.
namespace lorvane::mcp {

// What a tool call ends with: a success text with an optional structured value, or a
// failure text. Either way it becomes a tool result, never a JSON-RPC error.
struct ToolOutcome {
    bool ok = true;
    std::string text;
    std::optional<nlohmann::json> structured;

    static ToolOutcome success(std::string text,
                               std::optional<nlohmann::json> structured = std::nullopt) {
        return {true, std::move(text), std::move(structured)};
    }
    static ToolOutcome failure(std::string text) { return {false, std::move(text), {}}; }
};

struct SearchArgs {
    std::string query;
    std::size_t limit = 6;
    std::string view = "all";
    std::optional<bool> prefer_opinion;
    std::optional<bool> time_decay;
    std::vector<std::string> scope;
    std::vector<std::string> tags;
    retrieval::RecallMode mode = retrieval::RecallMode::Hybrid;
    std::vector<std::string> require;
    std::optional<std::int64_t> since;  // Unix milliseconds
    std::optional<std::int64_t> until;
    std::size_t snippet_chars = 600;
};

struct AskArgs {
    std::string question;
    std::string view = "all";
    std::optional<std::uint64_t> limit;
    std::optional<bool> prefer_opinion;
    std::optional<bool> time_decay;
    std::optional<std::string> lang;
};

struct ReadDocArgs {
    std::string path;
    std::uint64_t offset = 0;
    std::size_t limit = 4000;
};

struct RememberArgs {
    std::string text;
    std::vector<std::string> tags;
};

struct AppendNoteArgs {
    std::string path;
    std::string text;
};

struct DocAppendArgs {
    std::string path;
    std::string text;
    std::optional<std::int64_t> expected_mtime_ms;
};

enum class NoteAction { Archive, Restore, Forget };

// One line of the audit log.
struct ToolAuditRecord {
    std::string tool;  // as called; empty when the call named none
    std::string detail;
    std::uint64_t elapsed_ms = 0;
    bool ok = false;
};

class ToolBackend {
  public:
    virtual ~ToolBackend() = default;

    virtual ToolOutcome search_kb(SearchArgs args) = 0;
    virtual ToolOutcome ask_kb(AskArgs args) = 0;
    virtual ToolOutcome read_doc(ReadDocArgs args) = 0;
    virtual ToolOutcome list_scope() = 0;
    virtual ToolOutcome ingest_now() = 0;
    virtual ToolOutcome index_status() = 0;
    virtual ToolOutcome remember(RememberArgs args) = 0;
    virtual ToolOutcome append_note(AppendNoteArgs args) = 0;
    virtual ToolOutcome append_to_doc(DocAppendArgs args) = 0;
    // Reports no failure: an audit line that cannot be written is left out.
    virtual void append_audit_line(const ToolAuditRecord& record) = 0;
    virtual ToolOutcome reindex() = 0;
    virtual ToolOutcome note_lifecycle(NoteAction action, std::string path) = 0;

    // allow_write and not read_only.
    virtual bool write_enabled() const = 0;
    // allow_maintenance and not read_only.
    virtual bool maintenance_enabled() const = 0;
    virtual bool read_only() const = 0;
    // Vault-relative, as configured.
    virtual const std::string& write_dir() const = 0;
    virtual const std::filesystem::path& vault_path() const = 0;
    // The mcp.json the settings came from.
    virtual const std::filesystem::path& settings_file() const = 0;
};

}  // namespace lorvane::mcp
