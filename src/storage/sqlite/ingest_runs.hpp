#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "storage/sqlite/store.hpp"

namespace lorvane::storage {

// The counters an ingest run records when it finishes.
struct IngestRunCounters {
    std::uint64_t files_scanned = 0;
    std::uint64_t documents_added = 0;
    std::uint64_t documents_updated = 0;
    std::uint64_t documents_deleted = 0;
    std::uint64_t chunks_added = 0;
    std::uint64_t chunks_removed = 0;
    std::uint64_t error_count = 0;
};

struct LatestIngestRun {
    std::string status;
    std::string started_at;
    std::optional<std::string> finished_at;
};

// Opens the run's row with status 'running', started now, counters 0.
void start_ingest_run(const SqliteStore& store, std::string_view run_id,
                      std::string_view trigger_type);

// Closes the run's row; an unknown run id changes nothing and is no error.
void finish_ingest_run(const SqliteStore& store, std::string_view run_id, std::string_view status,
                       const IngestRunCounters& counters,
                       std::optional<std::string_view> error_json);

// The run that started last, finished or not; none without runs.
std::optional<LatestIngestRun> latest_ingest_run(const SqliteStore& store);

}  // namespace lorvane::storage
