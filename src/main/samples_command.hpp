#pragma once

#include "main/command_table.hpp"

namespace lorvane::main {

// `samples [N]`: token statistics and the first N active chunks. No migrations run.
int run_samples(const Invocation& invocation);

}  // namespace lorvane::main
