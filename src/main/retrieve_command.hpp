#pragma once

#include "main/command_table.hpp"

namespace lorvane::main {

// `retrieve <query> [--view V] [--k N] [--scope prefix]`: one full retrieval.
int run_retrieve(const Invocation& invocation);

}  // namespace lorvane::main
