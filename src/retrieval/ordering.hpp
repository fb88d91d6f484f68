#pragma once

#include <vector>

#include "retrieval/records.hpp"

// Every ranked list has one fixed, stable ordering. Texts compare by their UTF-8 bytes.
// Scores sort descending with NaN after every number, which keeps the comparison a strict
// weak order (a NaN that "ties with everything" would not be one).
namespace lorvane::retrieval {

// `score` descending, then `chunk_id` ascending.
void sort_hits(std::vector<RetrievalHit>& hits);

// `rrf` descending, then `chunk_id` ascending.
void sort_fused_candidates(std::vector<FusedCandidate>& candidates);

// `source_path` ascending, then `start_char` ascending with a missing offset first.
bool reading_order_before(const RetrievalHit& a, const RetrievalHit& b);
void sort_hits_reading_order(std::vector<RetrievalHit>& hits);

}  // namespace lorvane::retrieval
