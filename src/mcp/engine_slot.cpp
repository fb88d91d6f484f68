/*
 * Opens the server's engine on demand and runs the long jobs on it. Callers reach the engine
 * through ensure_engine, which loads the slot and opens under a lock only while the slot is empty.
 * An ingest runs on the caller's thread. An ask gets a worker thread with its own share of the
 * engine, and a worker that misses its deadline passes to AbandonedAsks, which joins it later.
 */
#include "mcp/engine_slot.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <iostream>
#include <iterator>
#include <thread>

#include <fmt/format.h>

#include "engine/engine_ingest.hpp"

namespace lorvane::mcp {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

namespace {

void tell(const EngineOpener& opener, const std::string& line) {
    if (opener.warn) {
        opener.warn(line);
    } else {
        std::cerr << line << std::flush;
    }
}

EngineOrFailure open_engine_for(const EngineOpener& opener) {
    // A configured read-only server never tries a writable open, so it takes no fallback and gives
    // no warning.
    if (opener.read_only) {
        try {
            return {engine::open_engine_read_only(opener.config), {}};
        } catch (const domain::AppError& e) {
            return {nullptr, fmt::format("could not open the engine in read-only mode (the "
                                         "knowledge base must first be built by the desktop "
                                         "app or the CLI): {}",
                                         e.text())};
        }
    }
    engine::EngineOpenAttempt attempt =
        engine::open_engine_with_fallback(opener.config, [&opener](const domain::AppError& e) {
            tell(opener,
                 fmt::format("[mcp] write mode unavailable ({}); falling back to read-only\n",
                             e.text()));
        });
    if (attempt.engine) {
        return {std::move(attempt.engine), {}};
    }
    // Looked at before writable_error: when the fallback was tried and failed as well, its error
    // is the one reported.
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

}  // namespace

EngineOrFailure ensure_engine(EngineSlot& slot, const EngineOpener& opener) {
    if (auto engine = slot.engine.load()) {
        return {std::move(engine), {}};
    }
    const std::lock_guard right(slot.opening);
    // Another caller may have filled the slot while this one waited for the lock; without this
    // second look, a second engine would be opened.
    if (auto engine = slot.engine.load()) {
        return {std::move(engine), {}};
    }
    EngineOrFailure opened = open_engine_for(opener);
    if (opened.engine) {
        slot.engine.store(opened.engine);
    }
    return opened;
}

IngestRunText mcp_ingest_run(EngineSlot& slot, const EngineOpener& opener) {
    EngineOrFailure opened = ensure_engine(slot, opener);
    if (!opened.engine) {
        return {false, std::move(opened.failure)};
    }
    // Started after the engine is at hand, so the reported time covers the ingest and not the
    // opening.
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

void AbandonedAsks::keep(std::thread thread, std::future<AskOutcome> outcome) {
    std::vector<Ask> ended;
    {
        const std::lock_guard lock(mutex_);
        const auto answered = [](const Ask& ask) {
            // A wait of zero seconds only polls, so the lock is not held while an ask is still
            // running.
            return ask.outcome.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        };
        // Moves the answered asks to the front, so one cut separates the two groups. With four
        // kept asks of which two have answered, those two go to `ended`, and asks_ holds the other
        // two plus the new one.
        const auto still_running = std::partition(asks_.begin(), asks_.end(), answered);
        ended.assign(std::make_move_iterator(asks_.begin()),
                     std::make_move_iterator(still_running));
        asks_.erase(asks_.begin(), still_running);
        asks_.push_back({std::move(thread), std::move(outcome)});
    }
    // Joined outside the lock, so other callers need not wait for these threads to finish.
    for (Ask& ask : ended) {
        ask.thread.join();
    }
}

void AbandonedAsks::join_all() {
    std::vector<Ask> asks;
    {
        const std::lock_guard lock(mutex_);
        // Taking the whole list leaves asks_ empty, so a second call, such as the destructor's
        // after a shutdown, finds nothing to join twice.
        asks.swap(asks_);
    }
    for (Ask& ask : asks) {
        ask.thread.join();
    }
}

AskOutcome ask_with_deadline(std::shared_ptr<engine::Engine> engine,
                             engine::EngineAskRequest request, std::uint64_t timeout_secs,
                             AbandonedAsks& abandoned) {
    std::optional<Clock::time_point> deadline;
    const Clock::time_point now = Clock::now();
    // The number of seconds the clock can still represent. Comparing with it before adding keeps a
    // huge timeout from overflowing the time point; such a timeout leaves `deadline` empty, as 0
    // does.
    const auto room =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now);
    if (timeout_secs != 0 && timeout_secs < static_cast<std::uint64_t>(room.count())) {
        deadline = now + std::chrono::seconds(static_cast<std::int64_t>(timeout_secs));
    }

    std::stop_source stop;
    // Has to be set before the request is moved into the thread, as this token is the only way to
    // reach the ask later.
    request.stop = stop.get_token();
    auto done = std::make_shared<std::promise<AskOutcome>>();
    std::future<AskOutcome> outcome = done->get_future();
    // The thread owns everything it touches, so it may outlive an abandoned call.
    std::thread worker([engine = std::move(engine), request = std::move(request), done]() mutable {
        try {
            done->set_value(engine::engine_ask(*engine, request));
        } catch (const domain::AppError& e) {
            done->set_value(e);
        } catch (...) {
            // Carried to the caller, where outcome.get() throws it again; an exception that left
            // the thread function would end the process.
            done->set_exception(std::current_exception());
        }
    });

    if (deadline && outcome.wait_until(*deadline) == std::future_status::timeout) {
        stop.request_stop();
        abandoned.keep(std::move(worker), std::move(outcome));
        return AskTimedOut{};
    }
    // Without a deadline this join is the actual wait. With one, the outcome is already there and
    // the thread is just finishing.
    worker.join();
    return outcome.get();
}

}  // namespace lorvane::mcp
