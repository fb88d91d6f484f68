#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "ingestion/indexer/indexer.hpp"
#include "ingestion/pipeline/ingest.hpp"

// What the agent reads after an MCP ingest run, alone (ingest_now) or after a note write.
namespace lorvane::mcp {

// An index run's counters as both reports give them: "chunks written {}, embedded {}, vector
// rows {}, BM25 docs {}, vector index {}" ("—" when no vector-index step ran).
std::string index_counts_text(const ingestion::IndexStats& index);

// One ingest and index run's counters and errors, one fact per line; the last line, the
// tip, has no line feed.
std::string describe_ingest_run(const ingestion::IngestStats& ingest,
                                const ingestion::IndexStats& index, std::uint64_t elapsed_ms);

// An ingest run's text for a tool: the summary on success, the failure text otherwise.
struct IngestRunText {
    bool ok = false;
    std::string text;
};

// "{verb} {path} ({bytes} bytes, sha256 {first 12})", then the automatic ingest's line:
// the setting's note when `ingest_after_write` is off, else the run's summary or its
// failure note. `run_ingest` runs inside the call. Never fails: the write has happened.
std::string write_outcome_text(std::string_view verb, std::string_view path, std::uint64_t bytes,
                               std::string_view sha256, bool ingest_after_write,
                               const std::function<IngestRunText()>& run_ingest);

}  // namespace lorvane::mcp
