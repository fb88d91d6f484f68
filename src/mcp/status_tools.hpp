#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/engine_status.hpp"
#include "mcp/settings.hpp"

// What list_scope and index_status tell an agent about its knowledge base and this
// server: a text to read and a structured value with the same facts.
namespace lorvane::mcp {

// The tools open in this mode, in catalogue order. append_to_doc is never listed: it is
// meant for the rare edit of an existing note, not for orientation.
std::vector<std::string> mode_tool_list(const McpSettings& settings);

struct StatusText {
    std::string text;
    nlohmann::json structured;
};

// Where the vault, the write folder, the inbox and its archive are, what is indexed, how
// large the base is, the models, the views, the run mode, the tools and the budget
// (`budget` is null without a usage file).
StatusText list_scope_text(const engine::EngineIndexStatus& status, const McpSettings& settings,
                           const std::filesystem::path& vault, std::string_view mode_summary,
                           nlohmann::json budget);

// The counts, the models, the latest ingest run and what to do next.
StatusText index_status_text(const engine::EngineIndexStatus& status);

}  // namespace lorvane::mcp
