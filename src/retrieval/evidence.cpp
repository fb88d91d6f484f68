/*
 * Judges how well a list of retrieval hits supports an answer and trims that list. One step
 * removes hits without support, one turns the best scores of the list into a verdict, and one
 * limits how many hits a single document may contribute. They share no state; the thresholds come
 * from the caller, apart from the fixed name score that the first two both use.
 */
#include "retrieval/evidence.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_map>

namespace lorvane::retrieval {
namespace {

// One supporting signal is enough. An absent distance or BM25 score gives no support, and neither
// does a NaN, since its comparison is false.
bool is_confident(const RetrievalHit& hit, const EvidenceThresholds& thresholds) {
    return hit.name_score >= kStrongNameScore ||
           (hit.vector_distance && *hit.vector_distance <= thresholds.vector_weak_max) ||
           (hit.bm25_score && *hit.bm25_score >= thresholds.bm25_weak_min);
}

bool some_document_repeats(const std::vector<RetrievalHit>& hits) {
    std::unordered_map<std::string_view, std::size_t> per_doc;
    for (const RetrievalHit& hit : hits) {
        if (++per_doc[hit.doc_id] >= 2)
            return true;
    }
    return false;
}

}  // namespace

std::size_t retain_confident_hits(std::vector<RetrievalHit>& hits,
                                  const EvidenceThresholds& thresholds) {
    // A stable partition moves the unsupported hits to the back without disturbing the ranking of
    // the kept ones.
    const auto kept_end = std::stable_partition(
        hits.begin(), hits.end(),
        [&](const RetrievalHit& hit) { return is_confident(hit, thresholds); });
    const auto removed = static_cast<std::size_t>(hits.end() - kept_end);
    hits.erase(kept_end, hits.end());
    return removed;
}

EvidenceStrength evidence_strength(const std::vector<RetrievalHit>& hits,
                                   const EvidenceThresholds& thresholds) {
    if (hits.empty())
        return EvidenceStrength::NoEvidence;
    // The infinities stand for "no hit had this score", so the finite thresholds below are then
    // not met.
    float d_min = std::numeric_limits<float>::infinity();
    float b_max = -std::numeric_limits<float>::infinity();
    bool strong_name = false;
    for (const RetrievalHit& hit : hits) {
        // The best distance and the best BM25 score may come from different hits; the verdict is
        // on the list as a whole.
        if (hit.vector_distance && !std::isnan(*hit.vector_distance)) {
            d_min = std::min(d_min, *hit.vector_distance);
        }
        if (hit.bm25_score && !std::isnan(*hit.bm25_score)) {
            b_max = std::max(b_max, *hit.bm25_score);
        }
        strong_name = strong_name || hit.name_score >= kStrongNameScore;
    }
    if (d_min <= thresholds.vector_strong_max || b_max >= thresholds.bm25_strong_min) {
        return EvidenceStrength::Found;
    }
    if (strong_name)
        return EvidenceStrength::Found;
    // With a strong limit of 0.3 and a weak limit of 0.5, the midpoint is 0.4: a best distance of
    // 0.38 counts as weak evidence if some document appears twice.
    const float midpoint = (thresholds.vector_strong_max + thresholds.vector_weak_max) * 0.5f;
    if (d_min <= midpoint && some_document_repeats(hits))
        return EvidenceStrength::WeakEvidence;
    if (d_min <= thresholds.vector_weak_max && b_max >= thresholds.bm25_weak_min) {
        return EvidenceStrength::WeakEvidence;
    }
    return EvidenceStrength::NoEvidence;
}

DiversifiedHits diversify_hits(std::vector<RetrievalHit> hits, std::size_t per_doc_cap,
                               std::size_t k) {
    DiversifiedHits out;
    std::unordered_map<std::string, std::size_t> per_doc;
    for (RetrievalHit& hit : hits) {
        // Hits after the k-th kept one are not looked at, so they are not counted as dropped. With
        // a cap of 1, k = 2 and documents A, A, B, C, the result is A and B with one dropped.
        if (out.kept.size() >= k)
            break;
        std::size_t& taken = per_doc[hit.doc_id];
        if (taken < per_doc_cap) {
            ++taken;
            out.kept.push_back(std::move(hit));
        } else {
            ++out.dropped;
        }
    }
    return out;
}

}  // namespace lorvane::retrieval
