#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "config_store/app_config.hpp"
#include "engine/engine.hpp"
#include "engine/engine_ask.hpp"
#include "mcp/ingest_summary.hpp"

// The MCP server's one engine: opened by the first tool that needs it, shared by every
// later request of the server run, closed by the server's shutdown.
namespace lorvane::mcp {

// A shared engine, or the text a tool fails with.
struct EngineOrFailure {
    std::shared_ptr<engine::Engine> engine;
    std::string failure;  // set when `engine` is none
};

// How an ask under a deadline ended.
struct AskTimedOut {};
using AskOutcome = std::variant<services::AnswerResult, domain::AppError, AskTimedOut>;

// The threads of asks abandoned at their deadline. Each was told to stop and ends soon on
// its own; they are joined, never detached, so none still runs (holding the engine) once
// the server has shut down. Joining waits only for asks that are still ending.
class AbandonedAsks {
  public:
    AbandonedAsks() = default;
    ~AbandonedAsks() { join_all(); }
    AbandonedAsks(const AbandonedAsks&) = delete;
    AbandonedAsks& operator=(const AbandonedAsks&) = delete;

    // Keeps the thread of an abandoned ask, whose `outcome` is ready once it has answered;
    // joins those kept earlier that have answered meanwhile.
    void keep(std::thread thread, std::future<AskOutcome> outcome);
    // Waits for every kept thread.
    void join_all();

  private:
    struct Ask {
        std::thread thread;
        std::future<AskOutcome> outcome;
    };
    std::mutex mutex_;
    std::vector<Ask> asks_;
};

// Where the engine lives once a tool has needed the stores: empty until the first opening
// succeeds, then the same engine for the rest of the run. Openings take `opening`, so
// concurrent first callers wait for one; once filled, readers load it without waiting.
struct EngineSlot {
    std::mutex opening;
    std::atomic<std::shared_ptr<engine::Engine>> engine;
    AbandonedAsks abandoned;
};

// How the slot is opened: the server's configuration copy and its read_only setting.
// `warn` gets the fallback line, "[mcp] write mode unavailable ({}); falling back to
// read-only" and a line feed; stderr when empty.
struct EngineOpener {
    const config_store::AppConfig& config;
    bool read_only = false;
    std::function<void(const std::string&)> warn;
};

// The slot's engine, opened on the first call: configured read-only opens read-only;
// otherwise writable, falling back to read-only when the writable open failed on a lock
// another holder has. A failed open is not kept, so the next call opens anew; once filled,
// the slot's mode never changes.
EngineOrFailure ensure_engine(EngineSlot& slot, const EngineOpener& opener);

// One ingest and index run for a tool: the summary, "ingest failed: " and the error's
// display (the engine's refusals included), or the slot's own failure text unchanged.
IngestRunText mcp_ingest_run(EngineSlot& slot, const EngineOpener& opener);

// Runs `engine_ask` on its own thread and waits at most `timeout_secs` (0, or a deadline
// too far to represent: no limit), lock waiting included. At the deadline the ask is told
// to stop and its thread goes to `abandoned`: it ends soon on its own, and its result is
// dropped.
AskOutcome ask_with_deadline(std::shared_ptr<engine::Engine> engine,
                             engine::EngineAskRequest request, std::uint64_t timeout_secs,
                             AbandonedAsks& abandoned);

}  // namespace lorvane::mcp
