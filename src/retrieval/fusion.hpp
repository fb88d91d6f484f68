#pragma once

#include <vector>

#include "retrieval/records.hpp"
#include "storage/sqlite/rows.hpp"
#include "storage/sqlite/store.hpp"

namespace lorvane::retrieval {

// The hits of the candidates that have a row, in fused order; the others are dropped
// (the derived indexes still hold chunks that the database no longer has).
std::vector<RetrievalHit> join_rows_to_hits(const std::vector<FusedCandidate>& fused,
                                            const std::vector<storage::ChunkHit>& rows);

// Loads the rows of every fused chunk with one statement and joins them.
std::vector<RetrievalHit> load_fused_hits(const storage::SqliteStore& store,
                                          const std::vector<FusedCandidate>& fused);

}  // namespace lorvane::retrieval
