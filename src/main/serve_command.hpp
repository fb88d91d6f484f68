#pragma once

#include "main/commands.hpp"

namespace lorvane::main {

int run_serve(const Invocation& invocation);

}  // namespace lorvane::main
