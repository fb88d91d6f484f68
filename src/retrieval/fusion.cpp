/*
 * Merges the vector and BM25 result lists into one ranking and turns it into full hits. Both lists
 * feed a map keyed by chunk id, where a chunk found by both collects two score shares along with
 * its rank and raw score from each list. The sorted candidates are then matched with database
 * rows, and their order carries over to the hits.
 */
#include "retrieval/fusion.hpp"

#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "retrieval/ordering.hpp"
#include "storage/sqlite/chunks.hpp"

namespace lorvane::retrieval {

namespace {

// Adds one recall list: positions count every entry, repeats included, but only a chunk's
// first entry scores.
template <class Hit, class Set>
void add_ranked_list(std::span<const Hit> list, double weight, double rrf_k,
                     std::unordered_map<std::string, FusedCandidate>& by_id, Set&& set) {
    // The views point into the list's own ids, which outlive this set.
    std::unordered_set<std::string_view> seen;
    seen.reserve(list.size());
    std::size_t position = 0;
    for (const Hit& hit : list) {
        // Counting before the duplicate check leaves gaps in the ranks: for A, A, B with weight 1
        // and rrf_k 60, A scores 1/61 and B 1/63, not 1/62.
        ++position;
        if (!seen.insert(hit.chunk_id).second)
            continue;
        auto [entry, fresh] = by_id.try_emplace(hit.chunk_id);
        if (fresh)
            entry->second.chunk_id = hit.chunk_id;
        set(entry->second, position, hit);
        // Adding, not assigning, is what rewards agreement: a chunk first in one list and third in
        // the other gets 1/61 + 1/63, about 0.0323, at weights of 1 and rrf_k 60.
        entry->second.rrf += weight / (static_cast<double>(position) + rrf_k);
    }
}

}  // namespace

std::vector<FusedCandidate> fuse_rrf(std::span<const storage::VectorHit> vector_hits,
                                     std::span<const storage::bm25::Bm25Hit> bm25_hits,
                                     double vector_weight, double bm25_weight, double rrf_k) {
    std::unordered_map<std::string, FusedCandidate> by_id;
    by_id.reserve(vector_hits.size() + bm25_hits.size());
    add_ranked_list(vector_hits, vector_weight, rrf_k, by_id,
                    [](FusedCandidate& c, std::size_t rank, const storage::VectorHit& hit) {
                        c.vector_rank = rank;
                        c.vector_distance = hit.distance;
                    });
    add_ranked_list(bm25_hits, bm25_weight, rrf_k, by_id,
                    [](FusedCandidate& c, std::size_t rank, const storage::bm25::Bm25Hit& hit) {
                        c.bm25_rank = rank;
                        c.bm25_score = hit.score;
                    });
    std::vector<FusedCandidate> fused;
    fused.reserve(by_id.size());
    for (auto& [id, candidate] : by_id)
        fused.push_back(std::move(candidate));
    // The hash map yields candidates in no defined order, so the ranking comes from this sort
    // alone.
    sort_fused_candidates(fused);
    return fused;
}

std::vector<RetrievalHit> join_rows_to_hits(const std::vector<FusedCandidate>& fused,
                                            const std::vector<storage::ChunkHit>& rows) {
    std::unordered_map<std::string_view, const storage::ChunkHit*> by_id;
    by_id.reserve(rows.size());
    // The map holds pointers into rows, so rows must not change during the join. If an id occurs
    // twice, emplace keeps the first row.
    for (const storage::ChunkHit& row : rows)
        by_id.emplace(row.chunk.chunk_id, &row);
    std::vector<RetrievalHit> hits;
    hits.reserve(fused.size());
    // Walking the candidates and not the rows preserves the fused order, whatever order the rows
    // arrive in.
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
    // The loaded rows are a temporary that lives until the join has returned, long enough for the
    // pointers it takes.
    return join_rows_to_hits(fused, storage::load_chunk_hits_by_ids(store, ids));
}

}  // namespace lorvane::retrieval
