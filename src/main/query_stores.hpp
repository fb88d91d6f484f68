#pragma once

#include <memory>

#include "config_store/app_config.hpp"
#include "providers/embedding/embedding_provider.hpp"
#include "retrieval/pipeline.hpp"
#include "storage/bm25/bm25_index.hpp"
#include "storage/sqlite/store.hpp"
#include "storage/vectors/vector_store.hpp"

namespace lorvane::main {

// What a query command opens for its own length: the migrated store, the embedder, the
// vector table and the BM25 index with its writer (so the folder's lock is held until
// the command ends). Dropping it releases everything.
struct QueryStores {
    storage::SqliteStore store;
    std::shared_ptr<const providers::EmbeddingProvider> embedder;
    storage::VectorStore vectors;
    std::shared_ptr<storage::bm25::Bm25Index> bm25;

    retrieval::RetrievalContext context(const config_store::AppConfig& config) const {
        return {store, vectors, *bm25, config};
    }
};

// Opens in order: database and migrations, embedder, vector table, BM25 index. The first
// failure is the command's error.
QueryStores open_query_stores(const config_store::AppConfig& config);

// Waits for the BM25 index's merges and closes it, then closes the database.
void close_query_stores(QueryStores& stores);

}  // namespace lorvane::main
