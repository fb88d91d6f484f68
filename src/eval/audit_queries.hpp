#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>

// `audit-queries`: the queries agents sent, from the MCP audit log, as a ranked list and
// optionally a worksheet to label.
namespace lorvane::eval {

struct AuditQueriesRequest {
    std::optional<std::filesystem::path> audit;  // none: mcp-audit.jsonl in the config folder
    std::uint64_t min_count = 1;
    std::uint64_t limit = 100;
    std::optional<std::filesystem::path> out;
};

// Reads the audit log, prints the most frequent queries on `out` and writes the worksheet
// to `request.out` when given. Throws the command's failure.
void run_audit_queries(const AuditQueriesRequest& request, std::ostream& out);

}  // namespace lorvane::eval
