/*
 * Gathers the status report under one reader lock, so a reindex cannot swap the stores halfway
 * through. Counts and the latest run come from the database; model names, dimension and vault path
 * come from the open clients and the config.
 */
#include "engine/engine_status.hpp"

#include "ingestion/pipeline/ingest.hpp"
#include "storage/sqlite/chunks.hpp"

namespace lorvane::engine {

EngineIndexStatus engine_index_status(const Engine& engine) {
    const EngineReader reader(engine);
    const EngineState& state = reader.state();

    const storage::IndexCounts counts = storage::count_index_stats(state.stores.store);
    EngineIndexStatus status;
    status.last_ingest = storage::latest_ingest_run(state.stores.store);
    status.documents = counts.documents;
    status.chunks = counts.chunks;
    status.indexed = counts.indexed;
    status.pending = counts.pending;
    status.errors = counts.error;
    // The version this build indexes with, not one read from the database.
    status.index_version = std::string(ingestion::INDEX_VERSION);
    status.embedding_model = state.stores.embedder->model_name();
    status.embedding_dim = state.stores.embedder->dim();
    // Without a main client both fields keep their defaults: no model, not configured.
    if (state.llm) {
        status.llm_model = state.llm->model();
        status.llm_configured = true;
    }
    status.vault = engine.config->obsidian_vault.string();
    return status;
}

}  // namespace lorvane::engine
