/*
 * Keeps one ingest_runs row per run: starting inserts it as 'running', finishing updates the same
 * row by run_id, and the latest can be read back. Each call runs a single statement on a
 * connection of its own.
 */
#include "storage/sqlite/ingest_runs.hpp"

#include "storage/sqlite/query.hpp"
#include "storage/sqlite/timestamp.hpp"

namespace lorvane::storage {

// A run that stops before finish_ingest_run leaves its row at 'running', so that status alone does
// not prove the run is still alive.
void start_ingest_run(const SqliteStore& store, std::string_view run_id,
                      std::string_view trigger_type) {
    const std::string now = now_rfc3339();
    auto connection = store.acquire();
    sqlite::execute(*connection,
                    "INSERT INTO ingest_runs (run_id, trigger_type, started_at, status) "
                    "VALUES (?, ?, ?, 'running')",
                    run_id, trigger_type, now);
}

void finish_ingest_run(const SqliteStore& store, std::string_view run_id, std::string_view status,
                       const IngestRunCounters& counters,
                       std::optional<std::string_view> error_json) {
    const std::string now = now_rfc3339();
    auto connection = store.acquire();
    // Values bind in the order of the SET list, with run_id last for the WHERE. The stored status
    // is not tested, so finishing a run twice overwrites its end time and counters.
    sqlite::execute(*connection,
                    "UPDATE ingest_runs SET finished_at = ?, status = ?, files_scanned = ?, "
                    "documents_added = ?, documents_updated = ?, documents_deleted = ?, "
                    "chunks_added = ?, chunks_removed = ?, error_count = ?, error_json = ? "
                    "WHERE run_id = ?",
                    now, status, counters.files_scanned, counters.documents_added,
                    counters.documents_updated, counters.documents_deleted, counters.chunks_added,
                    counters.chunks_removed, counters.error_count, error_json, run_id);
}

std::optional<LatestIngestRun> latest_ingest_run(const SqliteStore& store) {
    auto connection = store.acquire();
    // started_at is ordered as stored, so the newest run comes first only while all rows use one
    // timestamp format. Between equal start times either row may be returned.
    return sqlite::query_optional(
        *connection,
        "SELECT status, started_at, finished_at FROM ingest_runs ORDER BY started_at DESC LIMIT 1",
        [](const sqlite::Row& row) {
            return LatestIngestRun{row.text("status"), row.text("started_at"),
                                   row.optional_text("finished_at")};
        });
}

}  // namespace lorvane::storage
