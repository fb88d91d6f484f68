#pragma once

#include "main/command_table.hpp"

namespace lorvane::main {

// `mcp`: the MCP server, which loads its own configuration. Returns 0 when its input ends;
// throws the error that ended it.
int run_mcp(Args args);

}  // namespace lorvane::main
