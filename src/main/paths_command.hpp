#pragma once

#include "main/command_table.hpp"

namespace lorvane::main {

// `paths`: where everything lives, for a person or (with --json) for another program.
int run_paths(const Invocation& invocation);

}  // namespace lorvane::main
