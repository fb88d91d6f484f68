#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ingestion/progress.hpp"
#include "ingestion/vault/vault_scan.hpp"
#include "storage/sqlite/documents.hpp"
#include "storage/sqlite/store.hpp"

namespace lorvane::config_store {
struct AppConfig;
}

namespace lorvane::ingestion {

// Stamped on every document with the embedding model; a change rewrites every note.
inline constexpr std::string_view INDEX_VERSION = "4";

struct IngestOptions {
    // Only the first N files of the scan; a run with a limit never archives vanished notes.
    std::optional<std::uint64_t> limit;
    // Reads, parses and counts, but writes nothing (not even the run's row).
    bool dry_run = false;
};

struct IngestStats {
    std::vector<std::string> errors;  // one per file that could not be read, in scan order
    std::uint64_t files_scanned = 0;  // files taken into the run: the scan's, or the limit
    std::uint64_t notes_found = 0;    // every note file the scan found, whatever the limit
    std::uint64_t documents_created = 0;
    std::uint64_t documents_replaced = 0;
    std::uint64_t documents_skipped = 0;
    std::uint64_t documents_archived = 0;
    std::uint64_t chunks_archived = 0;  // old active chunks kept as history
    std::uint64_t chunks_dropped = 0;   // old active chunks deleted on an identity change
    std::uint64_t chunks_written = 0;
    std::uint64_t frontmatter_warnings = 0;
    bool dry_run = false;
};

// What a run stamps on its documents.
struct IngestIdentity {
    std::string_view embedding_model;
    std::string_view index_version = INDEX_VERSION;
};

// The quick test: the stored document is active and matches the file's listed size and
// time and the run's identity, so the file need not be opened.
// `stored` is null when the store holds no document at the file's path.
bool is_document_unchanged(const storage::DocumentState* stored, const NoteFile& file,
                           const IngestIdentity& identity);

// Brings the store in line with the vault: new and changed notes are written with
// pending chunks, unchanged ones skipped, vanished ones archived, and the run recorded in
// `ingest_runs`. Files that cannot be read are listed in the errors and the run goes
// on; a scan or store failure ends it (AppError).
IngestStats run_ingest(const storage::SqliteStore& store, const config_store::AppConfig& config,
                       const IngestOptions& options, const ProgressCallback& progress = {});

}  // namespace lorvane::ingestion
