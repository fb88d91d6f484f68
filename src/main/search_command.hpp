#pragma once

#include "main/command_table.hpp"

namespace lorvane::main {

// `search <query> [k]`: the vector and BM25 recall lists, raw and apart: a look at the two
// derived indexes as they are, with no fusion, filtering or evidence decision; a chunk
// shows whatever its lifecycle.
int run_search(const Invocation& invocation);

}  // namespace lorvane::main
