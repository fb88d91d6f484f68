#pragma once

#include "main/commands.hpp"

// The commands that query the knowledge base.
namespace lorvane::main {

// `search <query> [k]`: the vector and BM25 recall lists, raw and apart.
int run_search(const Invocation& invocation);
// `retrieve <query> [--view V] [--k N] [--scope prefix]`: one full retrieval.
int run_retrieve(const Invocation& invocation);
// `ask <question> [--view V] [--k N] [--lang en|zh]`: retrieval and an answer with
// checked citations; without an LLM, the sources alone.
int run_ask(const Invocation& invocation);

}  // namespace lorvane::main
