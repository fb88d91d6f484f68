#pragma once

#include "main/commands.hpp"

// The commands that describe the installation rather than query it.
namespace lorvane::main {

int run_doctor(const Invocation& invocation);
int run_paths(const Invocation& invocation);
int run_guide(const Invocation& invocation);

}  // namespace lorvane::main
