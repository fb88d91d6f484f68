#include "engine/reindex.hpp"

#include "domain/error.hpp"
#include "storage/derived_folders.hpp"
#include "storage/sqlite/chunks.hpp"

namespace lorvane::engine {

namespace {

constexpr std::uint64_t kRebuildBatch = 64;

// Drops one holder of the index; a failing close of the last holder loses nothing the
// rebuild needs, since the folder is about to go.
void let_go(std::shared_ptr<storage::bm25::Bm25Index> index) {
    try {
        storage::bm25::wait_bm25_merge(std::move(index));
    } catch (const domain::AppError&) {
    }
}

}  // namespace

ReindexResult reindex(const config_store::AppConfig& config, std::optional<Stores>& stores,
                      const ReindexProgress& progress) {
    // The lock guard must not meet a writer of this process's own, so such a writer goes
    // first; a reader stays until the guard holds, so that a refusal leaves it serving.
    Bm25Access held = Bm25Access::Writer;
    std::optional<storage::DerivedIndexGuard> guard;
    if (stores) {
        held = stores->bm25 != nullptr && !stores->bm25->writable() ? Bm25Access::Reader
                                                                    : Bm25Access::Writer;
        if (held == Bm25Access::Reader) {
            guard.emplace(storage::guard_derived_indexes(config.lance_path, config.tantivy_path));
        }
        stores->vectors = {};
        let_go(std::move(stores->bm25));
    }
    if (!guard) {
        guard.emplace(storage::guard_derived_indexes(config.lance_path, config.tantivy_path));
    }
    if (progress.guarded) {
        progress.guarded();
    }

    ReindexResult result;
    if (stores) {
        result.reset_chunks = storage::reset_chunks_to_pending(stores->store);
    } else {
        const storage::SqliteStore store = open_store_database(config, DatabaseAccess::Writable);
        result.reset_chunks = storage::reset_chunks_to_pending(store);
        storage::close_database(store);
    }
    if (progress.reset) {
        progress.reset(result.reset_chunks);
    }
    guard->delete_folders(progress.deleted);
    guard.reset();

    if (stores) {
        stores->vectors = storage::connect_vector_store(config.lance_path, stores->embedder->dim());
        stores->bm25 = storage::bm25::Bm25Index::open_or_create(config.tantivy_path);
    } else {
        stores.emplace(open_stores(config, kCommandStores));
    }
    result.stats = ingestion::index_pending_chunks(
        stores->index_stores(), config,
        {.limit = std::nullopt, .batch_size = kRebuildBatch, .build_ann_index = true});

    if (held == Bm25Access::Reader) {
        try {
            storage::bm25::commit_bm25(*stores->bm25);
        } catch (const domain::AppError&) {
            // The index run commits every batch it wrote; this one only closes the writer.
        }
        let_go(std::move(stores->bm25));
        stores->bm25 = storage::bm25::Bm25Index::open_read_only(config.tantivy_path);
    }
    return result;
}

}  // namespace lorvane::engine
