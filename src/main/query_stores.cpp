/*
 * Opens and closes the set of stores a query needs. Migrations run before anything else uses the
 * database, and the embedder precedes the vector table.
 */
#include "main/query_stores.hpp"

#include "providers/embedding/onnx_embedder.hpp"
#include "storage/migrations/runner.hpp"

namespace lorvane::main {

QueryStores open_query_stores(const config_store::AppConfig& config) {
    storage::SqliteStore store = storage::open_database(config.sqlite_path);
    storage::run_migrations(store);
    std::shared_ptr<const providers::EmbeddingProvider> embedder = providers::open_embedder(config);
    // The table is connected with the embedder's dimension, so the embedder must exist by now.
    storage::VectorStore vectors =
        storage::connect_vector_store(config.lance_path, embedder->dim());
    std::shared_ptr<storage::bm25::Bm25Index> bm25 =
        storage::bm25::Bm25Index::open_or_create(config.tantivy_path);
    return {std::move(store), std::move(embedder), std::move(vectors), std::move(bm25)};
}

void close_query_stores(QueryStores& stores) {
    // Gives up this handle to the index, so context() must not be called on these stores
    // afterwards.
    storage::bm25::wait_bm25_merge(std::move(stores.bm25));
    storage::close_database(stores.store);
}

}  // namespace lorvane::main
