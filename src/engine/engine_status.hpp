#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/engine.hpp"
#include "storage/sqlite/ingest_runs.hpp"

namespace lorvane::engine {

// The engine's report on the knowledge base.
struct EngineIndexStatus {
    std::string index_version;
    std::string embedding_model;
    std::string vault;                                    // the configured vault path, as text
    std::optional<std::string> llm_model;                 // of the main client; none without one
    std::optional<storage::LatestIngestRun> last_ingest;  // none before the first run
    std::uint64_t embedding_dim = 0;
    std::int64_t documents = 0;  // every document, whatever its lifecycle
    std::int64_t chunks = 0;     // active chunks
    std::int64_t indexed = 0;    // active chunks by index status
    std::int64_t pending = 0;
    std::int64_t errors = 0;
    bool llm_configured = false;
};

// A reader of the engine lock: the five counts from one statement, then the latest ingest
// run, one query after the other without a transaction. Throws Invalid `kEngineRebuilding` without
// a store set (no query runs) and the first failing query's Storage error; the lock is given back
// either way.
EngineIndexStatus engine_index_status(const Engine& engine);

}  // namespace lorvane::engine
