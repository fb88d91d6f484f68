/*
 * Swaps an engine's stores for rebuilt ones under its write lock. The engine state is taken out of
 * the writer, its stores are lent to `reindex` through an optional, and a state goes back in
 * before the lock is released. After a failure, `changing` decides between the old state and a
 * newly opened one.
 */
#include "engine/engine_reindex.hpp"

#include "log/logger.hpp"

namespace lorvane::engine {

ReindexResult engine_reindex(Engine& engine) {
    if (engine.read_only) {
        throw domain::AppError::invalid(
            "this is a read-only engine: it cannot rebuild the index. Do it from the desktop "
            "app or the CLI");
    }
    // An ingest keeps the read lock for its whole run, so without this check the writer below
    // would wait for it to end.
    if (engine.ingest_running.load()) {
        throw domain::AppError::invalid(
            "an ingest is running; cannot reindex at the same time (single writer)");
    }
    EngineWriter writer(engine);
    std::optional<EngineState> state = writer.take();
    if (!state) {
        throw domain::AppError::invalid(kEngineRebuilding);
    }
    const config_store::AppConfig& config = *engine.config;
    std::optional<Stores> stores(std::move(state->stores));
    bool changing = false;
    try {
        const ReindexResult result =
            reindex(config, stores, {.guarded = [&changing] { changing = true; }});
        state->stores = std::move(*stores);
        writer.put_back(std::move(*state));
        return result;
    } catch (...) {
        state->stores = std::move(*stores);
        if (!changing) {
            writer.put_back(std::move(*state));
            throw;
        }
        // Let go first, so the old handles are closed before `open_engine` opens the same folders.
        release_engine_state(*state);
        try {
            writer.put_back(open_engine(config));
        } catch (const std::exception& e) {
            log::logger("lorvane::engine")
                ->error("reindex failed and the engine could not be restored: {}", e.what());
        }
        // The inner handler has ended by here, so this rethrows the rebuild's error and not the
        // one from reopening.
        throw;
    }
}

}  // namespace lorvane::engine
