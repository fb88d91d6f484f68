#pragma once

#include <span>
#include <string>
#include <string_view>

#include "config_store/app_config.hpp"
#include "main/args.hpp"

namespace lorvane::main {

// What a command gets: the whole argument vector, its positional word (word 2, or empty)
// and the loaded configuration.
struct Invocation {
    Args args;
    const std::string& positional;
    const config_store::AppConfig& config;
};

// A command that runs after the configuration has loaded. It returns the process's exit
// code and throws (an AppError, normally) when it fails.
struct Command {
    std::string_view word;
    int (*run)(const Invocation&);
};

// A command that runs before the configuration is loaded and loads what it needs itself.
struct EarlyCommand {
    std::string_view word;
    int (*run)(Args args);
};

// The dispatch tables: a command is one row here and one function in its own file.
std::span<const Command> command_table();
std::span<const EarlyCommand> early_command_table();

}  // namespace lorvane::main
