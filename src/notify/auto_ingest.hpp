#pragma once

#include <vector>

#include "engine/engine.hpp"
#include "engine/engine_ingest.hpp"
#include "notify/watch_event.hpp"
#include "runtime/channel.hpp"

namespace lorvane::notify {

// What a finished round reports: nothing when it neither changed a document nor indexed
// a chunk (file errors included); otherwise `IngestDone`, followed by one `IngestFailed`
// with the ingest run's and then the index pass's errors joined by "; " when there are any.
std::vector<WatchEvent> round_events(const engine::EngineIngestResult& result);

// One ingest and index run through the engine, its progress discarded. A failure is sent
// as `IngestFailed` with the error's display text; nothing is thrown.
void auto_ingest_round(engine::Engine& engine, const runtime::Sender<WatchEvent>& events);

}  // namespace lorvane::notify
