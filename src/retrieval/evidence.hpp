#pragma once

#include <cstddef>
#include <vector>

#include "retrieval/records.hpp"

namespace lorvane::retrieval {

// A name score at least this high supports a hit on its own.
inline constexpr double kStrongNameScore = 0.6;

// Removes, in place and keeping the order, every hit that neither its name score, nor
// its vector distance, nor its BM25 score supports. Returns the number removed.
std::size_t retain_confident_hits(std::vector<RetrievalHit>& hits,
                                  const EvidenceThresholds& thresholds);

// The verdict on the floored hits.
EvidenceStrength evidence_strength(const std::vector<RetrievalHit>& hits,
                                   const EvidenceThresholds& thresholds);

struct DiversifiedHits {
    std::vector<RetrievalHit> kept;
    std::size_t dropped = 0;  // removed by the per-document cap only
};

// Keeps at most `per_doc_cap` hits of each document and at most `k` hits in all.
DiversifiedHits diversify_hits(std::vector<RetrievalHit> hits, std::size_t per_doc_cap,
                               std::size_t k);

}  // namespace lorvane::retrieval
