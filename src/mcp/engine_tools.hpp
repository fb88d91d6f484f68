#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "config_store/app_config.hpp"
#include "engine/engine.hpp"
#include "mcp/engine_slot.hpp"
#include "mcp/settings.hpp"
#include "mcp/token_budget.hpp"
#include "mcp/tool_backend.hpp"
#include "mcp/write_tools.hpp"

namespace lorvane::mcp {

// The MCP server's state for one run, shared by every request. Building it opens nothing
// and cannot fail. Everything but the engine slot is fixed once built, so the accessors
// read without a lock; the engine's own read-only fallback never changes the settings.
class EngineTools final : public ToolBackend {
  public:
    EngineTools(config_store::AppConfig config, McpSettings settings,
                std::optional<std::filesystem::path> audit_path,
                std::optional<std::filesystem::path> usage_path);

    ToolOutcome search_kb(SearchArgs args) override;
    ToolOutcome ask_kb(AskArgs args) override;
    ToolOutcome read_doc(ReadDocArgs args) override;
    ToolOutcome list_scope() override;
    ToolOutcome ingest_now() override;
    ToolOutcome index_status() override;
    ToolOutcome remember(RememberArgs args) override;
    ToolOutcome append_note(AppendNoteArgs args) override;
    ToolOutcome append_to_doc(DocAppendArgs args) override;
    void append_audit_line(const ToolAuditRecord& record) override;
    ToolOutcome reindex() override;
    ToolOutcome note_lifecycle(NoteAction action, std::string path) override;

    bool write_enabled() const override { return settings_.allow_write && !settings_.read_only; }
    bool maintenance_enabled() const override {
        return settings_.allow_maintenance && !settings_.read_only;
    }
    bool read_only() const override { return settings_.read_only; }
    const std::string& write_dir() const override { return settings_.write_dir; }
    const std::filesystem::path& vault_path() const override { return vault_path_; }
    const std::filesystem::path& settings_file() const override { return settings_.file; }

    const config_store::AppConfig& config() const { return config_; }
    const McpSettings& settings() const { return settings_; }
    const std::optional<std::filesystem::path>& audit_path() const { return audit_path_; }
    const std::optional<UsageBudget>& usage() const { return usage_; }
    EngineSlot& engine_slot() { return engine_; }
    // How the slot opens: this server's configuration copy and read-only setting.
    EngineOpener engine_opener() const { return {config_, settings_.read_only, {}}; }
    // The text of a finished write, with the automatic ingest on this server's engine.
    WriteOutcomeText write_outcome();

  private:
    config_store::AppConfig config_;
    std::filesystem::path vault_path_;
    McpSettings settings_;
    std::optional<std::filesystem::path> audit_path_;
    std::optional<UsageBudget> usage_;
    EngineSlot engine_;
};

// Closes the engine in the slot, if a tool opened one: waits for the threads of abandoned
// asks and the requests that hold the engine, then releases its stores (the BM25 index's
// merges finished). Never fails.
void shutdown_mcp_engine(EngineTools& tools);

}  // namespace lorvane::mcp
