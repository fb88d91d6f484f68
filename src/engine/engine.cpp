/*
 * Opens, guards and shuts the store set that an Engine owns. An open for an Engine checks the
 * configuration, copies it, opens the stores and then adds the optional LLM clients, and the
 * resulting state moves into the Engine. From there readers reach it under the shared lock, while
 * a writer under the exclusive lock may move it out or replace it. Closing goes through that same
 * writer, so it can't pull the stores from under a running reader.
 */
#include "engine/engine.hpp"

#include "config_store/validate.hpp"
#include "log/logger.hpp"
#include "providers/llm/client.hpp"

namespace lorvane::engine {

namespace {

const std::shared_ptr<spdlog::logger>& engine_log() {
    static const std::shared_ptr<spdlog::logger> logger = log::logger("lorvane::engine");
    return logger;
}

// The clients never stop an open: without them answers degrade to retrieval results.
void add_llm_clients(const config_store::AppConfig& config, EngineState& state) {
    try {
        state.llm = providers::llm::build_llm_client(config);
    } catch (const domain::AppError& e) {
        engine_log()->warn("LLM is misconfigured; running retrieval-only this time: {}", e.what());
    }
    // A try block of its own, so that a failure of the main client does not cost the fast one. A
    // null result leaves `fast_llm` unset without a warning.
    try {
        if (auto fast = providers::llm::build_fast_llm_client(config)) {
            engine_log()->info("fast model enabled: {} (used first for factual questions)",
                               fast->model());
            state.fast_llm = std::move(fast);
        }
    } catch (const domain::AppError& e) {
        engine_log()->warn("fast model is misconfigured and was ignored: {}", e.what());
    }
}

EngineState open_state(const config_store::AppConfig& config, StoresMode mode) {
    EngineState state{open_stores(config, mode), nullptr, nullptr};
    add_llm_clients(config, state);
    return state;
}

}  // namespace

EngineReader::EngineReader(const Engine& engine)
    : EngineReader(std::shared_lock(engine.lock_), engine) {}

// The lock is declared before `state_`, so the state is looked at only once the lock is held. It
// is also fully built before the body runs, so the throw destroys it and thereby unlocks.
EngineReader::EngineReader(std::shared_lock<runtime::FairSharedMutex> lock, const Engine& engine)
    : lock_(std::move(lock)), state_(engine.state_ ? &*engine.state_ : nullptr) {
    if (state_ == nullptr) {
        throw domain::AppError::invalid(kEngineRebuilding);
    }
}

std::optional<EngineReader> EngineReader::until(
    const Engine& engine, runtime::FairSharedMutex::Clock::time_point deadline) {
    std::shared_lock lock(engine.lock_, deadline);
    if (!lock.owns_lock()) {
        return std::nullopt;
    }
    // A granted lock does not promise a store set: this still throws when the engine has none.
    return EngineReader(std::move(lock), engine);
}

EngineWriter::EngineWriter(Engine& engine) : lock_(engine.lock_), engine_(engine) {}

std::optional<EngineState> EngineWriter::take() {
    std::optional<EngineState> taken = std::move(engine_.state_);
    // A moved-from optional still counts as filled, so without the reset readers would be let in
    // to an emptied state.
    engine_.state_.reset();
    return taken;
}

void EngineWriter::put_back(EngineState state) {
    // Plain assignment over the old set would skip the ordered close in `release_engine_state`.
    if (engine_.state_) {
        release_engine_state(*engine_.state_);
    }
    engine_.state_ = std::move(state);
}

EngineState open_engine(const config_store::AppConfig& config) {
    return open_state(config, kEngineWritableStores);
}

std::shared_ptr<Engine> open_engine_writable(const config_store::AppConfig& config) {
    // Checked first, so a configuration that fails opens nothing.
    config_store::validate_config(config);
    auto shared = std::make_shared<const config_store::AppConfig>(config);
    return std::make_shared<Engine>(shared, false, open_engine(*shared));
}

std::shared_ptr<Engine> open_engine_read_only(const config_store::AppConfig& config) {
    config_store::validate_config(config);
    auto shared = std::make_shared<const config_store::AppConfig>(config);
    return std::make_shared<Engine>(shared, true, open_state(*shared, kEngineReadOnlyStores));
}

void release_engine_state(EngineState& state) noexcept {
    state.llm.reset();
    state.fast_llm.reset();
    try {
        close_stores(state.stores, DatabaseClose::WithoutOptimize);
    } catch (const domain::AppError&) {
        // Only the BM25 merge wait can fail, and the database is closed regardless.
    }
}

void close_engine(Engine& engine) noexcept {
    // Declared before `state`, so the exclusive lock is held until the release has finished.
    EngineWriter writer(engine);
    if (std::optional<EngineState> state = writer.take()) {
        release_engine_state(*state);
    }
}

EngineOpenAttempt open_engine_with_fallback(
    const config_store::AppConfig& config,
    const std::function<void(const domain::AppError&)>& falling_back) {
    EngineOpenAttempt attempt;
    try {
        attempt.engine = open_engine_writable(config);
        return attempt;
    } catch (const domain::AppError& e) {
        attempt.writable_error = e;
    }
    // Success has returned above, so the error is set here. It stays set after a successful
    // fallback, which is how `fell_back` can tell.
    if (!attempt.writable_error->lock_conflict()) {
        return attempt;
    }
    if (falling_back) {
        falling_back(*attempt.writable_error);
    }
    try {
        attempt.engine = open_engine_read_only(config);
    } catch (const domain::AppError& e) {
        attempt.read_only_error = e;
    }
    return attempt;
}

}  // namespace lorvane::engine
