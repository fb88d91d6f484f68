#pragma once

#include "main/args.hpp"

namespace lorvane::main {

// Returns 0 when the server's input ends; throws the error that ended it.
int run_mcp(Args args);

}  // namespace lorvane::main
