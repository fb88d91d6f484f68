#pragma once

#include "main/command_table.hpp"

namespace lorvane::main {

// `audit-queries [--audit path] [--min-count N] [--limit N] [--out file.tsv]`: the queries
// agents sent, from the MCP audit log, and a worksheet to label them.
int run_audit_queries(const Invocation& invocation);

}  // namespace lorvane::main
