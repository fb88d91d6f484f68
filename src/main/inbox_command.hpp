#pragma once

#include "main/command_table.hpp"

namespace lorvane::main {

// `inbox`: lists the vault's .inbox, or with --apply processes it and, when anything was
// moved or converted, runs the ingest and index bodies.
int run_inbox(const Invocation& invocation);

}  // namespace lorvane::main
