#pragma once

#include "main/commands.hpp"

namespace lorvane::cli {

int run_serve(const Invocation& invocation);

}  // namespace lorvane::cli
