/*
 * Opens the stores in an order that depends on the access mode, and closes them again. The open
 * paths all meet in `complete_stores`, which adds the embedder and the vector table to a database
 * that is already open. They differ in when the BM25 index is opened relative to the rest. Handles
 * are owned by local objects until the finished `Stores` is returned, so an exception releases
 * what was opened.
 */
#include "engine/stores.hpp"

#include <exception>

#include "domain/error.hpp"
#include "providers/embedding/onnx_embedder.hpp"
#include "storage/migrations/runner.hpp"

namespace lorvane::engine {

storage::SqliteStore open_store_database(const config_store::AppConfig& config,
                                         DatabaseAccess access) {
    if (access == DatabaseAccess::ReadOnly) {
        storage::SqliteStore store = storage::open_database_read_only(config.sqlite_path);
        // Nothing is migrated on this path, so a database without its tables has to be refused
        // here and not at the first query.
        storage::check_schema_present(store);
        return store;
    }
    storage::SqliteStore store = storage::open_database(config.sqlite_path);
    storage::run_migrations(store);
    return store;
}

namespace {

Stores complete_stores(const config_store::AppConfig& config, storage::SqliteStore store,
                       std::shared_ptr<storage::bm25::Bm25Index> bm25,
                       const EmbedderOpened& embedder_opened) {
    // Comes before the vector table, which needs the embedder's dimension to connect.
    std::shared_ptr<const providers::EmbeddingProvider> embedder = providers::open_embedder(config);
    if (embedder_opened) {
        embedder_opened(*embedder);
    }
    storage::VectorStore vectors =
        storage::connect_vector_store(config.lance_path, embedder->dim());
    return {std::move(store), std::move(embedder), std::move(vectors), std::move(bm25)};
}

}  // namespace

Stores connect_stores(const config_store::AppConfig& config,
                      std::shared_ptr<storage::bm25::Bm25Index> bm25, DatabaseAccess access,
                      const EmbedderOpened& embedder_opened) {
    storage::SqliteStore store = open_store_database(config, access);
    return complete_stores(config, std::move(store), std::move(bm25), embedder_opened);
}

Stores open_stores(const config_store::AppConfig& config, StoresMode mode,
                   const EmbedderOpened& embedder_opened) {
    if (mode.bm25 == Bm25Access::Reader && mode.database == DatabaseAccess::ReadOnly) {
        // Opening the BM25 index creates its folder when missing, and a read-only open
        // creates nothing, so the database must prove itself first.
        storage::SqliteStore store = open_store_database(config, DatabaseAccess::ReadOnly);
        // The database was opened in its own statement above, so a missing or unsuitable one
        // throws before this argument can create the index folder.
        return complete_stores(config, std::move(store),
                               storage::bm25::Bm25Index::open_read_only(config.tantivy_path),
                               embedder_opened);
    }
    if (mode.bm25 == Bm25Access::Reader) {
        // The index is an argument, so it is opened before `connect_stores` starts on the
        // database.
        return connect_stores(config, storage::bm25::Bm25Index::open_read_only(config.tantivy_path),
                              mode.database, embedder_opened);
    }
    // The BM25 handle stays null until everything else is open; a failing migration or embedder
    // therefore never takes the folder's writer lock.
    Stores stores = connect_stores(config, nullptr, mode.database, embedder_opened);
    stores.bm25 = storage::bm25::Bm25Index::open_or_create(config.tantivy_path);
    return stores;
}

void close_stores(Stores& stores, DatabaseClose how) {
    stores.embedder.reset();
    stores.vectors = {};
    // Kept and rethrown at the end, so that a failed index close does not skip closing the
    // database.
    std::exception_ptr bm25_failure;
    try {
        // The handle is moved out, so `stores.bm25` is null afterwards whether or not the close
        // succeeds.
        storage::bm25::wait_bm25_merge(std::move(stores.bm25));
    } catch (const domain::AppError&) {
        bm25_failure = std::current_exception();
    }
    if (how == DatabaseClose::Optimize) {
        storage::close_database(stores.store);
    } else {
        storage::close_database_without_optimize(stores.store);
    }
    if (bm25_failure) {
        std::rethrow_exception(bm25_failure);
    }
}

}  // namespace lorvane::engine
