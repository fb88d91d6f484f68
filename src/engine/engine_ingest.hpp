#pragma once

#include "engine/engine.hpp"
#include "ingestion/indexer/indexer.hpp"
#include "ingestion/pipeline/ingest.hpp"
#include "ingestion/progress.hpp"

namespace lorvane::engine {

struct EngineIngestResult {
    ingestion::IngestStats ingest;
    ingestion::IndexStats index;
};

// One ingest run and then one index run on the engine's stores, in this order: a read-only
// engine refuses; `ingest_running` is set by compare-and-swap (a second run is refused at
// once, never queued); the read lock is taken (Invalid `kEngineRebuilding` without a store
// set); the engine's BM25 index is used when it holds a writer, else a writer is opened
// for this run only (Index "ingest needs a writable BM25 index but the directory lock is
// held ..." when that fails); then `run_ingest` (no limit) and `index_pending_chunks` (no
// limit, batches of 64, the approximate-index step on), both reporting to `progress`, which
// last gets "ingest complete: scanned {} notes, wrote {} chunks, indexed {}". On every way
// out after the flag was set, the run's writer, the read lock and the flag are given back
// in that order. What was written before a failure stays written.
EngineIngestResult engine_ingest(Engine& engine, const ingestion::ProgressCallback& progress = {});

}  // namespace lorvane::engine
