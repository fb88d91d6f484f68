#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "config_store/app_config.hpp"
#include "engine/stores.hpp"
#include "ingestion/indexer/indexer.hpp"

// Rebuilding the derived indexes: the vector table and the BM25 index are thrown away and
// rebuilt from the chunks in the database. The vault is not scanned again.
namespace lorvane::engine {

struct ReindexResult {
    std::uint64_t reset_chunks = 0;  // active chunks set back to pending
    ingestion::IndexStats stats;     // the rebuild's index run
};

// What a caller shows between the steps; any may be empty.
struct ReindexProgress {
    // Both folders are ours and locked; from here on the rebuild changes things.
    std::function<void()> guarded = {};
    std::function<void(std::uint64_t reset_chunks)> reset = {};
    std::function<void(const std::filesystem::path& folder)> deleted = {};
};

// In this order: checks both folders and takes both writer locks (a folder that is not
// ours is a Config error, a held lock an Index error; nothing has changed yet), sets every
// active chunk back to pending, deletes the vector folder, then the BM25 folder (a failed
// delete ends the rebuild with the chunks pending and the rest left alone), lets the locks
// go, and indexes every pending chunk into the fresh, empty indexes (no limit, batches of
// 64, the approximate-index step on).
//
// `stores` empty (the command line): the database is opened for the reset and closed
// before the folders go; then the stores are opened afresh (`kCommandStores`) for the
// rebuild and are left in `stores` for the caller to report on and close.
// `stores` open (an engine's, on a writable database): its database and embedder serve
// throughout; its vector table and BM25 handle are replaced by the rebuilt ones, the BM25
// index held as before (a reader is reopened after the rebuild's writer has committed and
// closed). A BM25 reader is let go only once the locks are taken, so a refusal leaves
// `stores` as it was; a BM25 writer of its own is let go first. On a failure after
// `guarded` the caller puts a working set back; the chunks stay pending for the next index
// run.
ReindexResult reindex(const config_store::AppConfig& config, std::optional<Stores>& stores,
                      const ReindexProgress& progress = {});

}  // namespace lorvane::engine
