#pragma once

#include <optional>
#include <string>

#include "retrieval/records.hpp"

namespace lorvane::retrieval::test {

// A hit with the fields the ranking stages read; everything else at its default.
inline RetrievalHit make_hit(std::string chunk_id, std::string doc_id = "d", double score = 0.0,
                             std::optional<float> distance = std::nullopt,
                             std::optional<float> bm25 = std::nullopt, double name_score = 0.0) {
    RetrievalHit hit;
    hit.chunk_id = std::move(chunk_id);
    hit.doc_id = std::move(doc_id);
    hit.score = score;
    hit.rrf = score;
    hit.vector_distance = distance;
    hit.bm25_score = bm25;
    hit.name_score = name_score;
    return hit;
}

}  // namespace lorvane::retrieval::test
