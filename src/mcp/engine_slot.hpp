#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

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

// The engine slot. Filled at most once: concurrent first callers wait for one open and
// share its engine; a failed open is not kept, so the next call opens anew. Once filled,
// its mode never changes, also when it fell back to read-only.
class EngineSlot {
  public:
    // `warn` gets the fallback line, "[mcp] write mode unavailable ({}); falling back to
    // read-only" and a line feed; stderr when not given.
    EngineSlot(config_store::AppConfig config, bool read_only,
               std::function<void(const std::string&)> warn = {});

    // ensure_engine: configured read-only opens read-only; otherwise writable, falling
    // back to read-only when the writable open failed on a lock another holder has.
    EngineOrFailure ensure();

    // The engine when the slot is filled.
    std::shared_ptr<engine::Engine> current() const;

    // Closes a filled slot's engine (waiting for its readers); later calls of `ensure`
    // still return it, and its readers find it rebuilding. Does nothing on an empty slot.
    void close() noexcept;

  private:
    EngineOrFailure open() const;

    const config_store::AppConfig config_;
    const bool read_only_;
    std::function<void(const std::string&)> warn_;
    std::mutex opening_;      // the initialisation right
    mutable std::mutex get_;  // guards engine_
    std::shared_ptr<engine::Engine> engine_;
};

// One ingest and index run for a tool: the summary, "ingest failed: " and the error's
// display (the engine's refusals included), or the slot's own failure text unchanged.
IngestRunText mcp_ingest_run(EngineSlot& slot);

// How an ask under a deadline ended.
struct AskTimedOut {};
using AskOutcome = std::variant<services::AnswerResult, domain::AppError, AskTimedOut>;

// Runs `engine_ask` on its own thread and waits at most `timeout_secs` (0, or a deadline
// too far to represent: no limit), lock waiting included. At the deadline the ask is told
// to stop and abandoned: it ends soon on its own, and its result is dropped.
AskOutcome ask_with_deadline(std::shared_ptr<engine::Engine> engine,
                             engine::EngineAskRequest request, std::uint64_t timeout_secs);

}  // namespace lorvane::mcp
