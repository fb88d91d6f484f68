#pragma once

#include "main/args.hpp"

namespace lorvane::main {

// The main body of one process: .env, logging, the command word, the words that need no
// configuration, the configuration, then the command. Returns the exit code (0, or 2 for
// a usage error, or what the command returns); throws the error that ended the command.
int run_cli(Args args);

// The process entry: starts the blocking pool, runs `run_cli`, reports its error on
// stderr, and ends the process with the exit code once the output is flushed.
[[noreturn]] void process_main(int argc, char** argv);

}  // namespace lorvane::main
