#pragma once

#include "main/command_table.hpp"

namespace lorvane::main {

// `reindex`: throws both derived indexes away and rebuilds them from the database.
int run_reindex(const Invocation& invocation);

}  // namespace lorvane::main
