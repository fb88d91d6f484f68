#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "config_store/app_config.hpp"
#include "domain/error.hpp"
#include "engine/stores.hpp"
#include "providers/llm/provider.hpp"
#include "runtime/fair_shared_mutex.hpp"

// The long-lived engine of the servers and the watcher: one store set behind a fair
// reader-writer lock. Every operation on it holds the lock for reading for its whole
// length and fails with the rebuilding error when the store set is absent; a rebuild
// and `close_engine` hold it for writing and take the store set out. Locks, outermost
// first: the engine lock, then the BM25 writer's mutex; never the other way round.
namespace lorvane::engine {

// The store set: the stores (the BM25 index always without its writer; an ingest takes
// one for its own run) and the LLM clients. Every member is a shared handle, so an
// operation may hold one while it works.
struct EngineState {
    Stores stores;
    std::shared_ptr<const providers::llm::LlmProvider> llm;       // none: answers degrade
    std::shared_ptr<const providers::llm::LlmProvider> fast_llm;  // for LLM_FAST_MODEL
};

struct Engine {
    Engine(std::shared_ptr<const config_store::AppConfig> config, bool read_only, EngineState state)
        : config(std::move(config)), read_only(read_only), state_(std::move(state)) {}
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    const std::shared_ptr<const config_store::AppConfig> config;
    // Set by `open_engine_read_only`; every writing operation refuses. Never changes.
    const bool read_only;
    // Admits one ingest at a time; changed by compare-and-swap only.
    std::atomic<bool> ingest_running{false};

  private:
    friend class EngineReader;
    friend class EngineWriter;
    // Fair: a waiting writer holds back the readers that arrive after it.
    mutable runtime::FairSharedMutex lock_;
    std::optional<EngineState> state_;  // guarded by lock_
};

// The message of a reader that finds the store set taken out.
inline constexpr const char* kEngineRebuilding =
    "the engine is rebuilding its index; please try again in a moment";

// Shared access to a present store set, held until the reader dies.
class EngineReader {
  public:
    // Waits for shared access (behind any writer that holds or awaits the lock). Throws
    // Invalid `kEngineRebuilding`, the lock already given back, when the set is absent.
    explicit EngineReader(const Engine& engine);
    // As above, but gives up at `deadline`: none when the lock was not granted by then.
    static std::optional<EngineReader> until(const Engine& engine,
                                             runtime::FairSharedMutex::Clock::time_point deadline);

    const EngineState& state() const { return *state_; }
    const EngineState* operator->() const { return state_; }

  private:
    EngineReader(std::shared_lock<runtime::FairSharedMutex> lock, const Engine& engine);

    std::shared_lock<runtime::FairSharedMutex> lock_;
    const EngineState* state_;
};

// Exclusive access for a rebuild or the close: waits until every reader has left. The
// writer may take the store set out (readers then fail with `kEngineRebuilding`) and put
// a fresh one back before it lets go.
class EngineWriter {
  public:
    explicit EngineWriter(Engine& engine);

    // The store set, leaving the engine without one; none when it had none.
    std::optional<EngineState> take();
    // Installs a store set; the one there, if any, is released first.
    void put_back(EngineState state);
    bool has_state() const { return engine_.state_.has_value(); }

  private:
    std::unique_lock<runtime::FairSharedMutex> lock_;
    Engine& engine_;
};

// A writable store set: the BM25 index opened without its writer, then the database
// (created when missing, WAL, migrated), the embedder, the vector table and the two LLM
// clients. A client that cannot be built is logged (target "lorvane::engine") and left
// out; any other failure is thrown and releases what was opened so far. A rebuild puts
// such a set back into its engine.
EngineState open_engine(const config_store::AppConfig& config);

// Checks the configuration, then opens as `open_engine` does: read-only flag false.
std::shared_ptr<Engine> open_engine_writable(const config_store::AppConfig& config);

// Checks the configuration, then the database (it must exist and hold the `documents` and
// `chunks` tables; nothing is created or migrated), then opens the BM25 index without its
// writer, the embedder, the vector table and the clients: read-only flag true. Config error
// for a missing database or one without its tables; nothing is created on disk then.
std::shared_ptr<Engine> open_engine_read_only(const config_store::AppConfig& config);

// Releases a store set taken out of an engine: the clients, the embedder, the vector
// table, the BM25 index (its last holder closes it and waits for its merges; a failure
// there is ignored), then the database without its optimise step. Never fails.
void release_engine_state(EngineState& state) noexcept;

// Waits for every reader, takes the store set out for good and releases it. Later readers
// fail with `kEngineRebuilding`. Never fails; a second call does nothing.
void close_engine(Engine& engine) noexcept;

// What `open_engine_with_fallback` did.
struct EngineOpenAttempt {
    std::shared_ptr<Engine> engine;  // none when no open succeeded
    // The writable open's failure. When it is a lock conflict the read-only open was
    // tried: `engine` is then a read-only engine, or none with `read_only_error` set.
    std::optional<domain::AppError> writable_error;
    std::optional<domain::AppError> read_only_error;

    bool fell_back() const { return engine != nullptr && writable_error.has_value(); }
};

// Writable first; when that open fails on a lock another holder has (the error's lock
// mark, never its wording), `falling_back` is told why and a read-only engine is opened
// instead. Any other failure, a failed configuration check included, is not retried.
EngineOpenAttempt open_engine_with_fallback(
    const config_store::AppConfig& config,
    const std::function<void(const domain::AppError&)>& falling_back = {});

}  // namespace lorvane::engine
