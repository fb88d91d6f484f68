/*
 * Widens a list of hits with neighbouring chunks from the same documents. The rows of all hits are
 * loaded first, for their chunk positions and embeddings; then each hit is copied to a new list,
 * followed by the neighbours that pass either the open-fence rule or a similarity test against the
 * question and the parent. A shared set of chunk ids keeps a chunk from being added twice, and the
 * new list replaces the old one at the end.
 */
#include "retrieval/expand/adjacent.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "storage/sqlite/chunks.hpp"

namespace lorvane::retrieval {

namespace {

// A neighbour's scores sit just below its parent's, so it never outranks it.
constexpr double kNeighbourScoreFactor = 0.985;

struct StoredChunk {
    std::int64_t chunk_index = 0;
    std::optional<std::vector<float>> embedding;
};

// The search resumes after each match, so markers do not overlap: four backticks in a row count
// once, six count twice.
std::size_t count_fence_markers(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t pos = text.find("```"); pos != std::string_view::npos;
         pos = text.find("```", pos + 3))
        ++count;
    return count;
}

}  // namespace

bool continues_open_fence(std::string_view hit_text, const std::optional<std::string>& hit_heading,
                          const std::optional<std::string>& neighbour_heading) {
    return hit_heading == neighbour_heading && count_fence_markers(hit_text) % 2 == 1;
}

float cosine_similarity(std::span<const float> a, std::span<const float> b) {
    if (a.size() != b.size() || a.empty())
        return 0.0f;
    float dot = 0.0f;
    float norm_a = 0.0f;
    float norm_b = 0.0f;
    for (std::size_t i = 0; i < a.size(); ++i) {
        dot += a[i] * b[i];
        norm_a += a[i] * a[i];
        norm_b += b[i] * b[i];
    }
    constexpr float eps = std::numeric_limits<float>::epsilon();
    // These are squared norms, compared before the division so that a zero vector cannot produce a
    // NaN.
    if (norm_a <= eps || norm_b <= eps)
        return 0.0f;
    return dot / (std::sqrt(norm_a) * std::sqrt(norm_b));
}

ExpansionStats expand_adjacent_chunks(std::vector<RetrievalHit>& hits,
                                      std::span<const float> query_vector,
                                      const config_store::AppConfig& config,
                                      const storage::SqliteStore& store) {
    ExpansionStats stats;
    if (!config.expansion_enabled || query_vector.empty() || hits.empty())
        return stats;

    std::vector<std::string> ids;
    ids.reserve(hits.size());
    for (const RetrievalHit& hit : hits)
        ids.push_back(hit.chunk_id);
    std::unordered_map<std::string, StoredChunk> stored;
    // A hit without a row gets no entry here; the loop below then keeps it but looks up no
    // neighbours for it.
    for (storage::ChunkHit& row : storage::load_chunk_hits_by_ids(store, ids))
        stored[row.chunk.chunk_id] = {row.chunk.chunk_index, std::move(row.embedding)};
    // Starting with the ids of all hits keeps a chunk that is itself a later hit at its own rank
    // instead of being pulled up as a neighbour.
    std::unordered_set<std::string> seen(ids.begin(), ids.end());

    const std::int64_t radius = config.expansion_radius;
    const float lambda = config.expansion_lambda;
    const float gamma = config.expansion_gamma;
    const std::uint64_t max_per_parent = config.expansion_max_per_parent;

    std::vector<RetrievalHit> expanded;
    expanded.reserve(hits.size());
    for (const RetrievalHit& hit : hits) {
        // The hit is copied, not moved, because it is still read below and the caller's list must
        // stay intact until the end.
        expanded.push_back(hit);
        const auto row = stored.find(hit.chunk_id);
        if (row == stored.end() || !row->second.embedding || !hit.vector_distance)
            continue;
        const float closeness = std::max(1.0f - *hit.vector_distance, 0.0f);
        // The negated comparison also skips a NaN distance, which passes through std::max
        // unchanged.
        if (!(closeness > 0.0f))
            continue;
        ++stats.parents;
        if (radius <= 0)
            continue;
        const std::vector<float>& parent_vector = *row->second.embedding;

        std::uint64_t added_here = 0;
        for (storage::ChunkHit& neighbour :
             storage::load_adjacent_chunks(store, hit.doc_id, row->second.chunk_index, radius)) {
            ++stats.candidates;
            if (seen.contains(neighbour.chunk.chunk_id))
                continue;
            if (!neighbour.embedding) {
                ++stats.without_embedding;
                continue;
            }
            // A neighbour outside an open fence needs sim_q - lambda * (1 - sim_p) > gamma *
            // closeness. With lambda 0.5, gamma 0.9, sim_q 0.7, sim_p 0.8 and closeness 0.6, 0.6
            // exceeds 0.54 and it is accepted. A NaN similarity is rejected.
            const float sim_q = cosine_similarity(query_vector, *neighbour.embedding);
            const float sim_p = cosine_similarity(parent_vector, *neighbour.embedding);
            if (continues_open_fence(hit.chunk_text, hit.heading_path,
                                     neighbour.chunk.heading_path)) {
                ++stats.by_fence;
            } else if (!(sim_q - lambda * (1.0f - sim_p) > gamma * closeness)) {
                ++stats.rejected;
                continue;
            }
            // The cap counts additions, so rejected or already seen neighbours use up none of it.
            if (added_here >= max_per_parent)
                break;
            RetrievalHit added = build_hit(neighbour);
            // The distance is rebuilt from the similarity to the question, the inverse of how
            // closeness is derived from a parent's distance.
            added.vector_distance = 1.0f - sim_q;
            added.rrf = hit.rrf * kNeighbourScoreFactor;
            added.score = hit.score * kNeighbourScoreFactor;
            seen.insert(added.chunk_id);
            expanded.push_back(std::move(added));
            ++stats.added;
            ++added_here;
        }
    }
    // The caller's list changes only here, after the last read, so an exception thrown earlier
    // leaves it as it was.
    hits = std::move(expanded);
    return stats;
}

}  // namespace lorvane::retrieval
