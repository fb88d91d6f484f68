#include "engine/engine_ingest.hpp"

#include <fmt/format.h>

namespace lorvane::engine {

namespace {

// Lets `ingest_running` go when the run ends, however it ends.
struct IngestFlag {
    std::atomic<bool>& running;
    ~IngestFlag() { running.store(false); }
};

// The run's BM25 handle; one opened for the run is closed with it.
struct RunWriter {
    std::shared_ptr<storage::bm25::Bm25Index> index;
    ~RunWriter() {
        try {
            storage::bm25::wait_bm25_merge(std::move(index));
        } catch (const domain::AppError&) {
            // The run's outcome stands; the index closes either way.
        }
    }
};

std::shared_ptr<storage::bm25::Bm25Index> writer_for_run(const EngineState& state,
                                                         const config_store::AppConfig& config) {
    if (state.stores.bm25 && state.stores.bm25->writable()) {
        return state.stores.bm25;
    }
    try {
        return storage::bm25::Bm25Index::open_or_create(config.tantivy_path);
    } catch (const domain::AppError& e) {
        // The cause is an Index error too: its prefix once, in front of the whole text.
        const std::string cause = e.kind() == domain::ErrorKind::Index && e.causes().empty()
                                      ? e.detail()
                                      : std::string(e.what());
        throw domain::AppError::index(fmt::format(
            "ingest needs a writable BM25 index but the directory lock is held (is the desktop "
            "app running? quit it and retry): {}",
            cause));
    }
}

}  // namespace

EngineIngestResult engine_ingest(Engine& engine, const ingestion::ProgressCallback& progress) {
    if (engine.read_only) {
        throw domain::AppError::invalid(
            "this is a read-only engine: it does not write the database or the index. To "
            "ingest, set read_only=false in mcp.json and restart this service");
    }
    bool idle = false;
    if (!engine.ingest_running.compare_exchange_strong(idle, true)) {
        throw domain::AppError::invalid(
            "an ingest is already running; only one ingestion writer is allowed");
    }
    // Declared in the order they are taken, so they are given back in reverse.
    const IngestFlag flag{engine.ingest_running};
    const EngineReader reader(engine);
    const EngineState& state = reader.state();
    const config_store::AppConfig& config = *engine.config;
    RunWriter writer{writer_for_run(state, config)};

    EngineIngestResult result;
    result.ingest = ingestion::run_ingest(state.stores.store, config, {}, progress);
    const ingestion::IndexStores stores{state.stores.store, *state.stores.embedder,
                                        state.stores.vectors, *writer.index};
    result.index = ingestion::index_pending_chunks(
        stores, config, {.limit = std::nullopt, .batch_size = 64, .build_ann_index = true},
        progress);
    ingestion::report_progress(
        progress, {.message = fmt::format("ingest complete: scanned {} notes, wrote {} chunks, "
                                          "indexed {}",
                                          result.ingest.files_scanned, result.ingest.chunks_written,
                                          result.index.indexed),
                   .current = result.index.indexed,
                   .total = result.index.indexed,
                   .stage = ingestion::ProgressStage::Index});
    return result;
}

}  // namespace lorvane::engine
