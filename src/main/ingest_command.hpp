#pragma once

#include "main/command_table.hpp"

namespace lorvane::main {

// `ingest [--dry-run] [--limit N]`: scans the vault into the database.
int run_ingest(const Invocation& invocation);

}  // namespace lorvane::main
