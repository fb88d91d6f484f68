#pragma once

#include "main/command_table.hpp"

namespace lorvane::main {

// `retrieve <query> [--view V] [--k N] [--scope prefix]`: one full retrieval.
int run_retrieve(const Invocation& invocation);
// `ask <question> [--view V] [--k N] [--lang en|zh]`: retrieval and an answer with
// checked citations; without an LLM, the sources alone.
int run_ask(const Invocation& invocation);

}  // namespace lorvane::main
