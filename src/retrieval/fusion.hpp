#pragma once

#include <span>
#include <vector>

#include "retrieval/records.hpp"
#include "storage/bm25/bm25_index.hpp"
#include "storage/sqlite/rows.hpp"
#include "storage/sqlite/store.hpp"
#include "storage/vectors/vector_store.hpp"

namespace lorvane::retrieval {

// Weighted reciprocal-rank fusion: one candidate per distinct chunk, scored
// weight / (position + rrf_k) per list at the chunk's first position there, where
// positions count every entry, repeats included. Sorted by the fused-candidate ordering.
std::vector<FusedCandidate> fuse_rrf(std::span<const storage::VectorHit> vector_hits,
                                     std::span<const storage::bm25::Bm25Hit> bm25_hits,
                                     double vector_weight, double bm25_weight, double rrf_k);

// The hits of the candidates that have a row, in fused order; the others are dropped
// (the derived indexes still hold chunks that the database no longer has).
std::vector<RetrievalHit> join_rows_to_hits(const std::vector<FusedCandidate>& fused,
                                            const std::vector<storage::ChunkHit>& rows);

// Loads the rows of every fused chunk with one statement and joins them.
std::vector<RetrievalHit> load_fused_hits(const storage::SqliteStore& store,
                                          const std::vector<FusedCandidate>& fused);

}  // namespace lorvane::retrieval
