#include "retrieval/fusion.hpp"

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "retrieval/ordering.hpp"
#include "storage/sqlite/chunks.hpp"

namespace lorvane::retrieval {

namespace {

// Adds one recall list's reciprocal ranks to the candidates, creating each on first sight.
template <class Hit, class Set>
void add_ranks(std::span<const Hit> list, double weight, double rrf_k,
               std::vector<FusedCandidate>& candidates,
               std::unordered_map<std::string, std::size_t>& index, Set set) {
    std::unordered_set<std::string_view> seen;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const Hit& hit = list[i];
        if (!seen.insert(hit.chunk_id).second)
            continue;
        const auto [it, inserted] = index.emplace(hit.chunk_id, candidates.size());
        if (inserted) {
            FusedCandidate fresh;
            fresh.chunk_id = hit.chunk_id;
            candidates.push_back(std::move(fresh));
        }
        FusedCandidate& candidate = candidates[it->second];
        const std::size_t position = i + 1;
        set(candidate, position, hit);
        candidate.rrf += weight / (static_cast<double>(position) + rrf_k);
    }
}

}  // namespace

std::vector<FusedCandidate> fuse_rrf(std::span<const storage::VectorHit> vector_hits,
                                     std::span<const Bm25Hit> bm25_hits, double vector_weight,
                                     double bm25_weight, double rrf_k) {
    std::vector<FusedCandidate> candidates;
    std::unordered_map<std::string, std::size_t> index;
    add_ranks(vector_hits, vector_weight, rrf_k, candidates, index,
              [](FusedCandidate& c, std::size_t p, const storage::VectorHit& hit) {
                  c.vector_rank = p;
                  c.vector_distance = hit.distance;
              });
    add_ranks(bm25_hits, bm25_weight, rrf_k, candidates, index,
              [](FusedCandidate& c, std::size_t p, const Bm25Hit& hit) {
                  c.bm25_rank = p;
                  c.bm25_score = hit.score;
              });
    sort_fused_candidates(candidates);
    return candidates;
}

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
