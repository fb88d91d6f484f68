#pragma once

#include "main/command_table.hpp"

namespace lorvane::main {

// `index [--limit N] [--batch N]`: embeds the pending chunks into the derived indexes.
int run_index(const Invocation& invocation);

}  // namespace lorvane::main
