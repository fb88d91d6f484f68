#pragma once

#include "main/command_table.hpp"

namespace lorvane::main {

// `watch`: watches the vault, ingests what changes (and with --inbox files a settled
// .inbox) and prints the loop's messages on stderr until Ctrl+C, then waits for a round
// under way to finish and the engine to close. A second Ctrl+C ends the process at once.
int run_watch(const Invocation& invocation);

}  // namespace lorvane::main
