/*
 * Takes pending chunks through embedding into the search indexes, one batch at a time.
 * index_pending_chunks loads a batch behind the last position, embeds it in one call and gives it
 * to write_batch, which updates the vector table, the stored embeddings and the BM25 index in that
 * order. The status in the store records the outcome: indexed after the writes, error after a
 * failure, and still pending for chunks not reached. Both functions add to one IndexStats, which
 * also supplies the row count for the closing ANN step.
 */
#include "ingestion/indexer/indexer.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <chrono>

#include "config_store/app_config.hpp"
#include "domain/error.hpp"
#include "ingestion/indexer/embedding_input.hpp"
#include "storage/sqlite/chunks.hpp"

namespace lorvane::ingestion {

namespace {

// A failure counts against the whole batch but adds a single message. An exception from the status
// update itself is not caught here and ends the run.
void mark_batch_error(const storage::SqliteStore& store, const std::vector<std::string>& ids,
                      const std::string& message, IndexStats& stats) {
    for (const std::string& id : ids) {
        storage::mark_chunk_error(store, id, message);
    }
    stats.failed += ids.size();
    stats.errors.push_back(message);
}

// Writes one embedded batch; false when the batch failed and was marked error.
bool write_batch(const storage::SqliteStore& store, const storage::VectorStore& vectors,
                 storage::bm25::Bm25Index& bm25, const std::vector<storage::ChunkHit>& batch,
                 const std::vector<std::string>& ids,
                 const std::vector<providers::Embedding>& embeddings, IndexStats& stats) {
    // Vectors already held under these ids are removed before the new ones are written, so a chunk
    // that is indexed again does not keep its old vector.
    try {
        storage::delete_chunk_vectors(vectors, ids);
    } catch (const domain::AppError& e) {
        mark_batch_error(store, ids, fmt::format("vector delete failed: {}", e.what()), stats);
        return false;
    }
    try {
        storage::write_chunk_vectors(vectors, ids, embeddings);
    } catch (const domain::AppError& e) {
        mark_batch_error(store, ids, fmt::format("vector write failed: {}", e.what()), stats);
        return false;
    }
    try {
        storage::store_chunk_embeddings(store, ids, embeddings);
    } catch (const domain::AppError& e) {
        // Retrieval reads vectors from the vector table; only the neighbour expansion
        // needs these copies, so the batch goes on.
        stats.errors.push_back(
            fmt::format("chunk vectors were not written (retrieval still works; adjacent expansion "
                        "degrades): {}",
                        e.what()));
    }
    // Documents are written one by one and committed once for the batch. If this step fails, the
    // vectors written above are not rolled back here; the error status marks the batch as
    // incomplete.
    try {
        for (const storage::ChunkHit& hit : batch) {
            storage::bm25::write_bm25_documents(
                bm25, {hit.chunk.chunk_id, hit.chunk.chunk_text, hit.source_title,
                       hit.chunk.heading_path.value_or(std::string())});
        }
        storage::bm25::commit_bm25(bm25);
    } catch (const domain::AppError& e) {
        mark_batch_error(store, ids, fmt::format("BM25 write failed: {}", e.what()), stats);
        return false;
    }
    return true;
}

}  // namespace

IndexStats index_pending_chunks(const IndexStores& stores, const config_store::AppConfig& config,
                                const IndexOptions& options, const ProgressCallback& progress) {
    const storage::SqliteStore& store = stores.store;
    const providers::EmbeddingProvider& embedder = stores.embedder;
    const storage::VectorStore& vectors = stores.vectors;
    storage::bm25::Bm25Index& bm25 = stores.bm25;
    const auto started = std::chrono::steady_clock::now();
    IndexStats stats;

    // Counted once, before the first batch, and used only for progress. With 25 pending and a
    // limit of 10 the total is 10; the loop itself ends on the limit or on an empty batch.
    const auto pending = static_cast<std::uint64_t>(
        storage::count_chunks_by_status(store, domain::IndexStatus::Pending));
    const std::uint64_t total = options.limit ? std::min(pending, *options.limit) : pending;
    report_progress(progress,
                    {fmt::format("{} chunk(s) pending", total), 0, total, ProgressStage::Index});

    const EmbedSettings settings = embed_settings(config);
    std::uint64_t processed = 0;
    storage::ChunkPosition after;  // the last chunk taken: each batch starts behind it
    for (;;) {
        std::uint64_t want = options.batch_size;
        if (options.limit) {
            // Tested before the subtraction below, which is unsigned. With a batch size of 64 and
            // a limit of 100, the batches ask for 64 and then 36.
            if (processed >= *options.limit) {
                break;
            }
            want = std::min(want, *options.limit - processed);
        }
        const std::vector<storage::ChunkHit> batch =
            storage::load_pending_chunks(store, static_cast<std::int64_t>(want), after);
        if (batch.empty()) {
            break;
        }
        // The position moves on before anything can fail, so a failed batch is not fetched again
        // in this run. Its chunks still count towards the limit.
        after = {batch.back().chunk.doc_id, batch.back().chunk.chunk_index};
        processed += batch.size();

        // ids, inputs and the embeddings made from them run parallel to the batch: the same index
        // means the same chunk, so their order must not change.
        std::vector<std::string> ids;
        std::vector<std::string> inputs;
        ids.reserve(batch.size());
        inputs.reserve(batch.size());
        for (const storage::ChunkHit& hit : batch) {
            ids.push_back(hit.chunk.chunk_id);
            inputs.push_back(build_embedding_input(hit, settings));
        }

        std::vector<providers::Embedding> embeddings;
        try {
            embeddings = embedder.embed(inputs);
        } catch (const domain::AppError& e) {
            // The model is likely to fail the same way for every batch: stop here and
            // leave the rest pending for the next run.
            mark_batch_error(store, ids, fmt::format("embedding failed: {}", e.what()), stats);
            break;
        }
        // Counted before the writes, so embedded can end up higher than indexed when a later step
        // fails.
        stats.embedded += embeddings.size();

        // write_batch has already marked the chunks and counted the failure, so the run simply
        // takes the next batch.
        if (!write_batch(store, vectors, bm25, batch, ids, embeddings, stats)) {
            continue;
        }
        // Comes after all the writes: if the run stops earlier, the chunks are still pending and
        // the next run takes them again.
        storage::mark_chunks_indexed(store, ids);
        stats.indexed += batch.size();
        report_progress(progress, {fmt::format("indexed {} / {}", stats.indexed, total),
                                   stats.indexed, total, ProgressStage::Index});
    }

    // Also reached after an embedding failure has ended the loop. The row count must be taken
    // before the ANN step, which compares against it.
    stats.vector_rows = storage::count_vector_rows(vectors);
    stats.bm25_docs = storage::bm25::bm25_doc_count(bm25);

    // Does not depend on this run having indexed anything. When switched off, vector_index stays
    // empty.
    if (options.build_ann_index) {
        report_progress(progress, {"checking whether a vector ANN index is needed", stats.indexed,
                                   total, ProgressStage::Index});
        const storage::AnnIndexStatus status =
            storage::ensure_ann_index(vectors, stats.vector_rows, config.vector_index_min_rows);
        stats.vector_index = storage::describe_ann_step(status);
    }

    // Covers the ANN step as well; a steady clock is not affected by changes to the system time.
    stats.elapsed_ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - started)
                                       .count());
    return stats;
}

}  // namespace lorvane::ingestion
