#pragma once

#include <string_view>

#include "engine/engine.hpp"
#include "retrieval/records.hpp"

namespace lorvane::mcp {

// One search of search_kb on the shared engine, under its read lock: the query alone is
// embedded (in every mode, keyword included), then retrieved with the options. Throws
// Invalid rebuilding without a store set, Provider "embedding returned no vectors", and
// the embedding's and retrieval's own errors. The result owns everything it holds.
retrieval::RetrievalResult search_engine(const engine::Engine& engine, std::string_view query,
                                         const retrieval::RetrievalOptions& options);

}  // namespace lorvane::mcp
