#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config_store/app_config.hpp"
#include "eval/eval_row.hpp"

// The summary of an eval run: ranking measures against the source hints, how the
// evidence thresholds in force treat the labelled questions, and the weak floor that
// would treat them best, with a strong pair to go with it.
namespace lorvane::eval {

struct EvalMetrics {
    std::size_t rows = 0;
    std::size_t hinted = 0;
    double pool_recall = 0.0;
    double final_recall = 0.0;
    double mrr = 0.0;
    double fcr = 0.0;
    double jsr = 0.0;
    double abstention = 0.0;
    std::size_t none_rows = 0;
    std::size_t recall_failures = 0;
    std::size_t ranking_failures = 0;
};

EvalMetrics compute_eval_metrics(const std::vector<EvalRow>& rows);

// One point of the weak-floor grid and what it gets wrong.
struct ThresholdCandidate {
    float vector_weak_max = 0.0f;
    float bm25_weak_min = 0.0f;
    std::size_t none_passed = 0;
    std::size_t answer_blocked = 0;
    std::size_t weak_blocked = 0;
    std::size_t total_error() const { return none_passed + answer_blocked + weak_blocked; }
};

struct StrongSuggestion {
    float vector_strong_max = 0.0f;
    float bm25_strong_min = 0.0f;
    std::string basis;
};

// The evidence thresholds of the pass rule: a row passes when v <= vs, or b >= bs, or
// b >= bw and v <= vw, with an absent distance +inf and an absent score -inf.
struct PassThresholds {
    float vs, vw, bs, bw;
};
bool passes(const EvalRow& row, const PassThresholds& thresholds);

std::vector<float> threshold_midpoints(std::span<const float> ascending);

// The best max(top, 1) points of the grid of vector candidates (from the rows' distances)
// by BM25 candidates (from their scores), vs and bs held: least total error first, then
// fewest none rows let through, then farthest from every observed score, then grid order.
// Empty when no row has a distance or none has a score.
//
// The grid has about 9n^2 points for n rows; counting every row at every point would be
// cubic. Rows that pass on vs or bs alone count the same everywhere; every other row
// passes exactly where both its distance is within vw and its score reaches bw. So the
// vector candidates are swept in ascending order, each newly covered row is put in the
// bucket of its place among the sorted BM25 candidates, and suffix sums over the buckets
// give every BM25 candidate's counts at once. A min tree over the buckets' totals skips
// the grid rows that cannot beat what is kept. Margins come from binary searches (float
// subtraction is monotone), and only the best entries are kept.
std::vector<ThresholdCandidate> candidate_thresholds(const std::vector<EvalRow>& rows,
                                                     std::uint64_t top, float vs, float bs);

// Strong thresholds for the chosen weak floor: midpoints between the answer rows' worst
// and the weak rows' best scores when the two separate on both, else the built-in ratios.
StrongSuggestion suggest_strong_thresholds(const std::vector<EvalRow>& rows, float vw, float bw);

// The whole report text, every line ended by a line feed.
std::string calibrate_thresholds(const config_store::AppConfig& config,
                                 const std::vector<EvalRow>& rows, std::uint64_t top);

}  // namespace lorvane::eval
