/*
 * Runs one ingest and index pass through the engine and turns its outcome into messages for the
 * owner of the watch loop. A result is boiled down to an ordered list of events that are sent one
 * by one; an exception from the engine becomes a single failure message instead.
 */
#include "notify/auto_ingest.hpp"

#include <exception>
#include <string>

#include <fmt/format.h>

#include "domain/error.hpp"

namespace lorvane::notify {

std::vector<WatchEvent> round_events(const engine::EngineIngestResult& result) {
    const ingestion::IngestStats& ingest = result.ingest;
    const std::uint64_t changed =
        ingest.documents_created + ingest.documents_replaced + ingest.documents_archived;
    // With 0 changed, 0 indexed and 2 file errors the round stays silent; with 1 replaced document
    // and the same 2 errors it reports two events.
    if (changed == 0 && result.index.indexed == 0) {
        return {};
    }
    std::vector<WatchEvent> events{
        IngestDone{changed, result.index.indexed, result.index.embedded, result.index.elapsed_ms}};
    std::vector<std::string> errors = ingest.errors;
    errors.insert(errors.end(), result.index.errors.begin(), result.index.errors.end());
    if (!errors.empty()) {
        events.emplace_back(IngestFailed{fmt::format("{}", fmt::join(errors, "; "))});
    }
    return events;
}

void auto_ingest_round(engine::Engine& engine, const runtime::Sender<WatchEvent>& events) {
    engine::EngineIngestResult result;
    try {
        result = engine::engine_ingest(engine, [](const ingestion::ProgressEvent&) {});
    } catch (const std::exception& e) {
        // An AppError's display text carries its kind's prefix.
        events.send(IngestFailed{e.what()});
        return;
    }
    for (WatchEvent& event : round_events(result)) {
        events.send(std::move(event));
    }
}

}  // namespace lorvane::notify
