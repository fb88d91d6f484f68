#include "retrieval/fusion.hpp"

#include <string_view>
#include <unordered_map>

#include "storage/sqlite/chunks.hpp"

namespace lorvane::retrieval {

std::vector<RetrievalHit> join_rows_to_hits(const std::vector<FusedCandidate>& fused,
                                            const std::vector<storage::ChunkHit>& rows) {
    std::unordered_map<std::string_view, const storage::ChunkHit*> by_id;
    by_id.reserve(rows.size());
    for (const storage::ChunkHit& row : rows)
        by_id.emplace(row.chunk.chunk_id, &row);
    std::vector<RetrievalHit> hits;
    hits.reserve(fused.size());
    for (const FusedCandidate& candidate : fused) {
        const auto row = by_id.find(candidate.chunk_id);
        if (row != by_id.end())
            hits.push_back(build_scored_hit(*row->second, candidate));
    }
    return hits;
}

std::vector<RetrievalHit> load_fused_hits(const storage::SqliteStore& store,
                                          const std::vector<FusedCandidate>& fused) {
    std::vector<std::string> ids;
    ids.reserve(fused.size());
    for (const FusedCandidate& candidate : fused)
        ids.push_back(candidate.chunk_id);
    return join_rows_to_hits(fused, storage::load_chunk_hits_by_ids(store, ids));
}

}  // namespace lorvane::retrieval
