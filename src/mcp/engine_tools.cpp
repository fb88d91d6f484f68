#include "mcp/engine_tools.hpp"

#include <fmt/format.h>

#include "mcp/audit.hpp"
#include "mcp/read_doc.hpp"

namespace lorvane::mcp {

namespace {

// The tools whose bodies are not in this build yet refuse visibly, by name.
ToolOutcome not_built(std::string_view tool) {
    return ToolOutcome::failure(fmt::format("not built yet: {}", tool));
}

}  // namespace

EngineTools::EngineTools(config_store::AppConfig config, McpSettings settings,
                         std::optional<std::filesystem::path> audit_path,
                         std::optional<std::filesystem::path> usage_path)
    : config_(std::move(config)),
      vault_path_(config_.obsidian_vault),
      settings_(std::move(settings)),
      audit_path_(std::move(audit_path)) {
    if (usage_path) {
        usage_ = UsageBudget{std::move(*usage_path), settings_.daily_token_budget,
                             settings_.weekly_token_budget};
    }
}

ToolOutcome EngineTools::search_kb(SearchArgs) {
    return not_built("search_kb");
}

ToolOutcome EngineTools::ask_kb(AskArgs) {
    return not_built("ask_kb");
}

ToolOutcome EngineTools::read_doc(ReadDocArgs args) {
    return tool_read_doc(vault_path_, args);
}

ToolOutcome EngineTools::list_scope() {
    return not_built("list_scope");
}

ToolOutcome EngineTools::ingest_now() {
    return not_built("ingest_now");
}

ToolOutcome EngineTools::index_status() {
    return not_built("index_status");
}

ToolOutcome EngineTools::remember(RememberArgs) {
    return not_built("remember");
}

ToolOutcome EngineTools::append_note(AppendNoteArgs) {
    return not_built("append_note");
}

ToolOutcome EngineTools::append_to_doc(DocAppendArgs) {
    return not_built("append_to_doc");
}

void EngineTools::append_audit_line(const ToolAuditRecord& record) {
    mcp::append_audit_line(audit_path_, record);
}

ToolOutcome EngineTools::reindex() {
    return not_built("reindex");
}

ToolOutcome EngineTools::note_lifecycle(NoteAction action, std::string) {
    switch (action) {
        case NoteAction::Archive:
            return not_built("archive_doc");
        case NoteAction::Restore:
            return not_built("restore_doc");
        case NoteAction::Forget:
            break;
    }
    return not_built("forget_doc");
}

void shutdown_mcp_engine(EngineTools& tools) {
    if (const std::shared_ptr<engine::Engine> engine = tools.engine_slot().engine.load()) {
        engine::close_engine(*engine);
    }
}

}  // namespace lorvane::mcp
