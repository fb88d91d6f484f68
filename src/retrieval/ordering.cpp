/*
 * Sorts hits and fused candidates by rank, or hits by their place in the source, with chunk ids
 * settling equal ranks so that the result does not depend on input order.
 */
#include "retrieval/ordering.hpp"

#include <algorithm>
#include <cmath>

namespace lorvane::retrieval {
namespace {

// <0 when a ranks first, >0 when b does, 0 on a tie; NaN ranks after every number.
int compare_descending(double a, double b) {
    const bool a_nan = std::isnan(a);
    const bool b_nan = std::isnan(b);
    // Two NaNs give 1 - 1 = 0, a tie; a NaN only in `a` gives 1, which puts `a` last.
    if (a_nan || b_nan)
        return static_cast<int>(a_nan) - static_cast<int>(b_nan);
    if (a > b)
        return -1;
    if (a < b)
        return 1;
    return 0;
}

template <class T>
bool ranked_before(const T& a, double a_key, const T& b, double b_key) {
    const int by_key = compare_descending(a_key, b_key);
    if (by_key != 0)
        return by_key < 0;
    // Reached on equal keys, including two NaNs.
    return a.chunk_id < b.chunk_id;
}

}  // namespace

void sort_hits(std::vector<RetrievalHit>& hits) {
    std::stable_sort(hits.begin(), hits.end(), [](const RetrievalHit& a, const RetrievalHit& b) {
        return ranked_before(a, a.score, b, b.score);
    });
}

void sort_fused_candidates(std::vector<FusedCandidate>& candidates) {
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const FusedCandidate& a, const FusedCandidate& b) {
                         return ranked_before(a, a.rrf, b, b.rrf);
                     });
}

bool reading_order_before(const RetrievalHit& a, const RetrievalHit& b) {
    if (a.source_path != b.source_path)
        return a.source_path < b.source_path;
    // std::optional orders an empty value before every present one.
    return a.start_char < b.start_char;
}

void sort_hits_reading_order(std::vector<RetrievalHit>& hits) {
    // Stable sorting matters here: hits with the same path and offset have no further tie-break
    // and keep their incoming order.
    std::stable_sort(hits.begin(), hits.end(), reading_order_before);
}

}  // namespace lorvane::retrieval
