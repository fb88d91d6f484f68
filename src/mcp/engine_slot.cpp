#include "mcp/engine_slot.hpp"

#include <chrono>
#include <future>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "engine/engine_ingest.hpp"

namespace lorvane::mcp {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

EngineSlot::EngineSlot(config_store::AppConfig config, bool read_only,
                       std::function<void(const std::string&)> warn)
    : config_(std::move(config)), read_only_(read_only), warn_(std::move(warn)) {
    if (!warn_) {
        warn_ = [](const std::string& line) { std::cerr << line << std::flush; };
    }
}

std::shared_ptr<engine::Engine> EngineSlot::current() const {
    const std::lock_guard guard(get_);
    return engine_;
}

EngineOrFailure EngineSlot::ensure() {
    if (auto engine = current()) {
        return {std::move(engine), {}};
    }
    const std::lock_guard right(opening_);
    if (auto engine = current()) {
        return {std::move(engine), {}};
    }
    EngineOrFailure opened = open();
    if (opened.engine) {
        const std::lock_guard guard(get_);
        engine_ = opened.engine;
    }
    return opened;
}

EngineOrFailure EngineSlot::open() const {
    if (read_only_) {
        try {
            return {engine::open_engine_read_only(config_), {}};
        } catch (const domain::AppError& e) {
            return {nullptr, fmt::format("could not open the engine in read-only mode (the "
                                         "knowledge base must first be built by the desktop "
                                         "app or the CLI): {}",
                                         e.text())};
        }
    }
    engine::EngineOpenAttempt attempt =
        engine::open_engine_with_fallback(config_, [this](const domain::AppError& e) {
            warn_(fmt::format("[mcp] write mode unavailable ({}); falling back to read-only\n",
                              e.text()));
        });
    if (attempt.engine) {
        return {std::move(attempt.engine), {}};
    }
    if (attempt.read_only_error) {
        return {nullptr,
                fmt::format("could not open the engine (write lock held and read-only also "
                            "failed): {}",
                            attempt.read_only_error->text())};
    }
    return {nullptr, fmt::format("could not open the engine: {}",
                                 attempt.writable_error ? attempt.writable_error->text()
                                                        : std::string("unknown failure"))};
}

void EngineSlot::close() noexcept {
    if (auto engine = current()) {
        engine::close_engine(*engine);
    }
}

IngestRunText mcp_ingest_run(EngineSlot& slot) {
    EngineOrFailure opened = slot.ensure();
    if (!opened.engine) {
        return {false, std::move(opened.failure)};
    }
    const Clock::time_point started = Clock::now();
    try {
        const engine::EngineIngestResult run = engine::engine_ingest(*opened.engine);
        const auto elapsed_ms = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
        return {true, describe_ingest_run(run.ingest, run.index, elapsed_ms)};
    } catch (const domain::AppError& e) {
        return {false, fmt::format("ingest failed: {}", e.text())};
    }
}

AskOutcome ask_with_deadline(std::shared_ptr<engine::Engine> engine,
                             engine::EngineAskRequest request, std::uint64_t timeout_secs) {
    std::optional<Clock::time_point> deadline;
    const Clock::time_point now = Clock::now();
    const auto room =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now);
    if (timeout_secs != 0 && timeout_secs < static_cast<std::uint64_t>(room.count())) {
        deadline = now + std::chrono::seconds(static_cast<std::int64_t>(timeout_secs));
    }

    std::stop_source stop;
    request.stop = stop.get_token();
    auto done = std::make_shared<std::promise<AskOutcome>>();
    std::future<AskOutcome> outcome = done->get_future();
    // The thread owns everything it touches, so it may outlive an abandoned call.
    std::thread([engine = std::move(engine), request = std::move(request), done]() mutable {
        try {
            done->set_value(engine::engine_ask(*engine, request));
        } catch (const domain::AppError& e) {
            done->set_value(e);
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    }).detach();

    if (deadline && outcome.wait_until(*deadline) == std::future_status::timeout) {
        stop.request_stop();
        return AskTimedOut{};
    }
    return outcome.get();
}

}  // namespace lorvane::mcp
