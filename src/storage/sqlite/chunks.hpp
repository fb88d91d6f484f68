#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/enums.hpp"
#include "storage/sqlite/rows.hpp"
#include "storage/sqlite/store.hpp"

namespace lorvane::storage {

// The index that lets the counts of `count_index_stats` read the index alone instead of every
// chunk row. `run_migrations` creates it; without it the counts are the same, only slower.
inline constexpr std::string_view kChunkCountsIndex =
    "CREATE INDEX IF NOT EXISTS idx_chunks_lifecycle_status ON chunks(lifecycle, index_status)";

struct IndexCounts {
    std::int64_t documents = 0;  // every document, whatever its lifecycle
    std::int64_t chunks = 0;     // active chunks
    std::int64_t pending = 0;
    std::int64_t indexed = 0;
    std::int64_t error = 0;
};

// ---- writes ----

// Inserts the chunk as active and pending. A chunk id that exists already (the same text
// back at the same position) revives that row instead: active, pending again, its text
// fields refreshed and its stored embedding kept.
void insert_chunk(const SqliteStore& store, const ChunkFields& chunk);

// In one transaction: archives (archive_old) or deletes the document's active chunks,
// then inserts `chunks` in order. Returns how many old rows were archived or deleted. Any
// failure stores nothing of the call.
std::uint64_t replace_document_chunks(const SqliteStore& store, std::string_view doc_id,
                                      std::span<const ChunkFields> chunks, bool archive_old);

std::uint64_t archive_document_chunks(const SqliteStore& store, std::string_view doc_id);

// Makes every archived chunk of the document active, but only while it has no active
// chunk. Fails as a whole (Storage) when two archived versions share a position.
void revive_archived_chunks(const SqliteStore& store, std::string_view doc_id);

// Writes each vector into its chunk's embedding, paired by position (extra items of the
// longer list are ignored), in one transaction. Returns the rows changed.
std::uint64_t store_chunk_embeddings(const SqliteStore& store,
                                     std::span<const std::string> chunk_ids,
                                     std::span<const std::vector<float>> embeddings);

// Marks the chunks indexed (error cleared) in one transaction. Returns the rows changed.
std::uint64_t mark_chunks_indexed(const SqliteStore& store, std::span<const std::string> chunk_ids);

void mark_chunk_error(const SqliteStore& store, std::string_view chunk_id, std::string_view error);

// Every active chunk back to pending with no error; stored embeddings stay.
std::uint64_t reset_chunks_to_pending(const SqliteStore& store);

// The same statements on a caller's connection, with the caller's timestamp and without a
// transaction of their own, for writes that must land in one transaction with others.
std::uint64_t replace_document_chunks(sqlite::Connection& connection, std::string_view doc_id,
                                      std::span<const ChunkFields> chunks, bool archive_old,
                                      std::string_view now);
std::uint64_t archive_document_chunks(sqlite::Connection& connection, std::string_view doc_id,
                                      std::string_view now);
void revive_archived_chunks(sqlite::Connection& connection, std::string_view doc_id,
                            std::string_view now);

// ---- reads ----

// A place in the order of document id and position.
struct ChunkPosition {
    std::string doc_id;
    std::int64_t chunk_index = -1;
};

// Pending active chunks of active, not excluded documents, by document and position, after
// `after` (from the start by default). A caller that walks the batches passes the last
// chunk it took, so each batch costs its own rows, not every row before it.
std::vector<ChunkHit> load_pending_chunks(const SqliteStore& store, std::int64_t batch_size,
                                          const ChunkPosition& after = {});

// The rows of those ids whatever their lifecycle or exclusion, in no defined order; ids
// without a row are simply missing.
std::vector<ChunkHit> load_chunk_hits_by_ids(const SqliteStore& store,
                                             std::span<const std::string> chunk_ids);

// One chunk whatever its lifecycle, or none.
std::optional<ChunkHit> load_chunk_hit(const SqliteStore& store, std::string_view chunk_id);

// The active chunks of an active, not excluded document, in chunk order.
std::vector<ChunkHit> load_doc_chunk_hits(const SqliteStore& store, std::string_view doc_id);

// The active chunks within `radius` positions of `centre`, the centre itself excluded.
std::vector<ChunkHit> load_adjacent_chunks(const SqliteStore& store, std::string_view doc_id,
                                           std::int64_t centre, std::int64_t radius);

// The first active chunk of each active, not excluded document whose path or title holds
// one of the names (ASCII letters folded, every other character exact), newest file
// first, at most `limit`.
std::vector<ChunkHit> find_first_chunks_by_name(const SqliteStore& store,
                                                std::span<const std::string> names,
                                                std::int64_t limit);

std::int64_t count_active_chunks(const SqliteStore& store, std::string_view doc_id);
std::int64_t count_chunks_by_status(const SqliteStore& store, domain::IndexStatus status);
IndexCounts count_index_stats(const SqliteStore& store);

}  // namespace lorvane::storage
