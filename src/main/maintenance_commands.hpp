#pragma once

#include "main/commands.hpp"

// The commands that look at the derived stores and maintain them.
namespace lorvane::main {

int run_stats(const Invocation& invocation);
int run_samples(const Invocation& invocation);
int run_ingest(const Invocation& invocation);
int run_index(const Invocation& invocation);
int run_reindex(const Invocation& invocation);

}  // namespace lorvane::main
