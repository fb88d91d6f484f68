#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ingestion/progress.hpp"
#include "providers/embedding/embedding_provider.hpp"
#include "storage/bm25/bm25_index.hpp"
#include "storage/sqlite/store.hpp"
#include "storage/vectors/vector_store.hpp"

namespace lorvane::config_store {
struct AppConfig;
}

namespace lorvane::ingestion {

struct IndexOptions {
    std::optional<std::uint64_t> limit;  // pending chunks fetched in all, at most
    std::uint64_t batch_size = 64;       // chunks fetched, embedded and written per batch
    bool build_ann_index = true;         // run the ANN index step after the batches
};

// What an index run reads and writes, borrowed for the run.
struct IndexStores {
    const storage::SqliteStore& store;
    const providers::EmbeddingProvider& embedder;
    const storage::VectorStore& vectors;
    storage::bm25::Bm25Index& bm25;  // opened with its writer
};

struct IndexStats {
    std::uint64_t indexed = 0;   // chunks marked indexed
    std::uint64_t failed = 0;    // chunks of failed batches, marked error
    std::uint64_t embedded = 0;  // vectors returned by successful embedding calls
    std::uint64_t vector_rows = 0;
    std::uint64_t bm25_docs = 0;
    std::optional<std::string> vector_index;  // the ANN step's outcome, when it ran
    std::uint64_t elapsed_ms = 0;
    std::vector<std::string> errors;  // one per failed batch or unwritten set of embeddings
};

// Embeds the pending chunks batch by batch and writes each batch to the vector table, the
// chunks' stored embeddings and the BM25 index, then marks it indexed. A batch that fails
// at a step is marked error and the run goes on (after an embedding failure no further
// batch is tried); the run fails only on its own store statements, the vector row count
// and the opening of the vector table for the ANN step.
IndexStats index_pending_chunks(const IndexStores& stores, const config_store::AppConfig& config,
                                const IndexOptions& options, const ProgressCallback& progress = {});

}  // namespace lorvane::ingestion
