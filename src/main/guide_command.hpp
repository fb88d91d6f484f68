#pragma once

#include "main/command_table.hpp"

namespace lorvane::main {

// `guide`: the agent guide exactly as built in.
int run_guide(const Invocation& invocation);

}  // namespace lorvane::main
