#pragma once

#include "main/command_table.hpp"

namespace lorvane::main {

// `doctor`, also what runs when no command is named: opens the stores step by step,
// reporting each open that fails as a line, runs the checks and prints them. Any failed
// check ends it with exit code 1.
int run_doctor(const Invocation& invocation);

}  // namespace lorvane::main
