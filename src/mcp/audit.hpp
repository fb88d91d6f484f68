#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mcp/tool_backend.hpp"

// The MCP audit log: one JSON line per tools/call, read back by audit-queries.
namespace lorvane::mcp {

// {"at", "detail", "elapsed_ms", "ok", "tool"} with `at` the local time given.
nlohmann::json audit_record_json(std::string_view local_time, const ToolAuditRecord& record);

// Appends the record's line (with the local time now) to `path` in one write, so lines of
// concurrent calls never interleave; creates the folder first. Nothing without a path.
// Every failure is silent: the audit log never fails a call.
void append_audit_line(const std::optional<std::filesystem::path>& path,
                       const ToolAuditRecord& record);

}  // namespace lorvane::mcp
