#pragma once

#include "main/command_table.hpp"

namespace lorvane::main {

// `stats [--json]`: the counts of the database. No migrations run, so a store without
// tables fails on its first query.
int run_stats(const Invocation& invocation);

}  // namespace lorvane::main
