/*
 * Turns evaluated rows into ranking measures, an error count for the evidence thresholds, and a
 * report text that suggests new ones. calibrate_thresholds drives the run: it averages the hint
 * measures, applies passes with the configured limits, asks candidate_thresholds for the best weak
 * floors, and hands the first of them to suggest_strong_thresholds. The weak-floor search holds
 * the configured strong limits fixed while a sweep over distance candidates feeds a bounded heap
 * of grid points. Absent measurements are treated as infinities on the failing side, and counting,
 * sweeping and passes must agree on that rule. The functions keep no state between calls.
 */
#include "eval/calibration.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include <fmt/format.h>

#include "domain/bounded_heap.hpp"
#include "domain/utf8.hpp"

namespace lorvane::eval {

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// An absent distance becomes +inf, so it fails every finite upper limit without a separate
// presence test.
float v_of(const EvalRow& row) {
    return row.best_vec.value_or(kInf);
}
// The sign is the reverse of v_of because scores must reach a minimum: -inf stays below every
// finite floor.
float b_of(const EvalRow& row) {
    return row.best_bm25.value_or(-kInf);
}

// Collects one optional measurement across the rows, chosen by member pointer, and leaves out rows
// that lack it. Duplicates are kept. The sort needs values that are not NaN; build_eval_row
// already skips NaN readings.
std::vector<float> sorted_present(const std::vector<EvalRow>& rows,
                                  const std::optional<float> EvalRow::*field) {
    std::vector<float> values;
    for (const EvalRow& row : rows) {
        if (row.*field) {
            values.push_back(*(row.*field));
        }
    }
    std::sort(values.begin(), values.end());
    return values;
}

// Distance from `x` to the nearest of the ascending `values`: the nearest lies on one
// side or the other of where `x` would be inserted.
float nearest_distance(const std::vector<float>& values, float x) {
    // Both neighbours are checked, with a bounds test for each end. For values {0.2, 0.5} and x =
    // 0.3, the insertion point is 0.5, the distances are 0.2 and 0.1, and the result is 0.1. An
    // empty list leaves the result at infinity.
    const auto at = std::lower_bound(values.begin(), values.end(), x);
    float best = kInf;
    if (at != values.end()) {
        best = std::min(best, std::fabs(x - *at));
    }
    if (at != values.begin()) {
        best = std::min(best, std::fabs(x - *(at - 1)));
    }
    return best;
}

// A grid point while the sweep keeps it; `index` is its place in the grid's order.
struct Entry {
    std::size_t total;
    std::size_t none_passed;
    float margin;
    std::uint64_t index;
    std::size_t answer_blocked;
    std::size_t weak_blocked;
};

// Orders by the first field that differs. Grid indexes are unique, so no two points tie and the
// outcome does not depend on the order in which the sweep offers them.
bool better(const Entry& a, const Entry& b) {
    if (a.total != b.total) {
        return a.total < b.total;
    }
    if (a.none_passed != b.none_passed) {
        return a.none_passed < b.none_passed;
    }
    if (a.margin != b.margin) {
        return a.margin > b.margin;
    }
    return a.index < b.index;
}

// The best `capacity` entries offered, with the worst of them on top of a heap.
class BestEntries {
  public:
    explicit BestEntries(std::size_t capacity) : capacity_(capacity) {}

    // Cheap test first: most points lose on their total alone.
    bool worth_offering(std::size_t total) const {
        // The size test comes first so that front() is not read from an empty heap, which relies
        // on a capacity of at least 1. An equal total is let through because the later
        // tie-breakers may still win: with a worst total of 5, a 6 is refused and a 5 is offered.
        return heap_.size() < capacity_ || total <= heap_.front().total;
    }
    bool full() const { return heap_.size() >= capacity_; }
    // Needs a non-empty heap; the sweep calls it only after full() has returned true.
    const Entry& worst() const { return heap_.front(); }
    void offer(const Entry& entry) { domain::offer_bounded(heap_, capacity_, entry, better); }
    // Sorting destroys the heap order and the move gives the storage away, so this must be the
    // last call on the object.
    std::vector<Entry> take_sorted() {
        std::sort(heap_.begin(), heap_.end(), better);
        return std::move(heap_);
    }

  private:
    std::size_t capacity_;
    std::vector<Entry> heap_;
};

// Totals per bucket under range additions on a prefix of buckets, with their minimum over
// all buckets kept current: a segment tree whose nodes carry pending additions.
class PrefixAddMinTree {
  public:
    // Needs at least one value, since size_ - 1 would wrap around on an empty list. Node 1 is the
    // root and node k has children 2k and 2k + 1, which the 4 * size_ + 4 slots cover.
    PrefixAddMinTree(const std::vector<std::int64_t>& values) : size_(values.size()) {
        min_.resize(4 * size_ + 4);
        add_.resize(4 * size_ + 4);
        build(1, 0, size_ - 1, values);
    }
    // Adds `delta` to buckets 0..last.
    void add_prefix(std::size_t last, std::int64_t delta) { add(1, 0, size_ - 1, last, delta); }
    std::int64_t min() const { return min_[1]; }

  private:
    void build(std::size_t node, std::size_t lo, std::size_t hi,
               const std::vector<std::int64_t>& values) {
        if (lo == hi) {
            min_[node] = values[lo];
            return;
        }
        const std::size_t mid = lo + (hi - lo) / 2;
        build(2 * node, lo, mid, values);
        build(2 * node + 1, mid + 1, hi, values);
        min_[node] = std::min(min_[2 * node], min_[2 * node + 1]);
    }
    void add(std::size_t node, std::size_t lo, std::size_t hi, std::size_t last,
             std::int64_t delta) {
        // The range starts at bucket 0, so a node lies fully inside it as soon as its upper end
        // does. The addition is recorded here and not pushed down; min_ of a node already includes
        // its own add_.
        if (hi <= last) {
            min_[node] += delta;
            add_[node] += delta;
            return;
        }
        // The left half always overlaps the prefix, the right half only when last is beyond mid.
        // With four buckets of 3, adding -1 up to bucket 1 changes just the left child, to 2, and
        // the root minimum becomes 2.
        const std::size_t mid = lo + (hi - lo) / 2;
        add(2 * node, lo, mid, last, delta);
        if (last > mid) {
            add(2 * node + 1, mid + 1, hi, last, delta);
        }
        // The children do not know about additions recorded at this node, so add_ must be put back
        // on top of their minimum.
        min_[node] = std::min(min_[2 * node], min_[2 * node + 1]) + add_[node];
    }

    std::size_t size_;
    std::vector<std::int64_t> min_;
    std::vector<std::int64_t> add_;
};

std::string f3(double value) {
    return fmt::format("{:.3f}", value);
}
std::string f4(float value) {
    return fmt::format("{:.4f}", value);
}

struct Composition {
    std::size_t answer = 0, weak = 0, none = 0;
};

// Counts the rows per expectation; the report uses these counts as denominators.
Composition composition(const std::vector<EvalRow>& rows) {
    Composition c;
    for (const EvalRow& row : rows) {
        switch (row.expect) {
            case LabelExpect::Answer:
                ++c.answer;
                break;
            case LabelExpect::Weak:
                ++c.weak;
                break;
            case LabelExpect::None:
                ++c.none;
                break;
        }
    }
    return c;
}

std::string_view diagnosis(const EvalMetrics& m) {
    if (m.pool_recall < 0.8) {
        return "召回失败占主导（pool_recall < 0.8）：先改切分 / 嵌入前缀 / "
               "查询改写，别急着调排序。";
    }
    if (m.pool_recall > m.final_recall + 0.05) {
        return "排序或地板失败占主导（池内有、最终没有）：改 RRF 权重、加 rerank、复核证据阈值。";
    }
    if (m.final_recall < 0.8) {
        return "召回与排序各占一半：先修召回，再看排序。";
    }
    return "检索链路健康：命中率已不错，继续优化应看生成侧（上下文组织 / 提示词）。";
}

}  // namespace

// Each limit is inclusive. A NaN compares false, so it fails every test in which it appears.
bool passes(const EvalRow& row, const PassThresholds& t) {
    const float v = v_of(row);
    const float b = b_of(row);
    return v <= t.vs || b >= t.bs || (b >= t.bw && v <= t.vw);
}

// Recall is averaged per row, not over all hints together: rows meeting 1 of 2 and 3 of 3 hints
// give (0.5 + 1) / 2 = 0.75, not 4/5. Measures with no rows to divide by stay at 0.
EvalMetrics compute_eval_metrics(const std::vector<EvalRow>& rows) {
    EvalMetrics m;
    m.rows = rows.size();
    double pool = 0.0, final = 0.0, reciprocal = 0.0;
    std::size_t complete = 0, complete_found = 0, abstained = 0;
    for (const EvalRow& row : rows) {
        if (row.expect == LabelExpect::None) {
            ++m.none_rows;
            if (row.status == "no_evidence") {
                ++abstained;
            }
        }
        // A row without hints has no denominator and takes no part in the ranking measures. The
        // abstention count comes before this test so that unhinted None rows still reach it.
        if (row.hints_total == 0) {
            continue;
        }
        ++m.hinted;
        const double total = static_cast<double>(row.hints_total);
        pool += static_cast<double>(row.hints_scored) / total;
        final += static_cast<double>(row.hints_final) / total;
        // Without a rank the row adds nothing to the sum but still counts in the divisor, which
        // lowers the mean. Ranks start at 1, so the division is defined.
        if (row.hint_rank_final) {
            reciprocal += 1.0 / static_cast<double>(*row.hint_rank_final);
        }
        if (row.hints_final == row.hints_total) {
            ++complete;
            if (row.status == "found") {
                ++complete_found;
            }
        }
        // The two failure kinds exclude each other. A row with just some hints among the
        // candidates is not a recall failure; it counts as a ranking failure if its final hits
        // miss a hint.
        if (row.hints_scored == 0) {
            ++m.recall_failures;
        } else if (row.hints_final < row.hints_total) {
            ++m.ranking_failures;
        }
    }
    if (m.hinted > 0) {
        const double n = static_cast<double>(m.hinted);
        m.pool_recall = pool / n;
        m.final_recall = final / n;
        m.mrr = reciprocal / n;
        m.fcr = static_cast<double>(complete) / n;
        m.jsr = static_cast<double>(complete_found) / n;
    }
    if (m.none_rows > 0) {
        m.abstention = static_cast<double>(abstained) / static_cast<double>(m.none_rows);
    }
    return m;
}

// Gives one value fewer than the input, and nothing for fewer than two values. Equal neighbours
// yield the value itself: {0.25, 0.75, 0.75} gives 0.5 and 0.75.
std::vector<float> threshold_midpoints(std::span<const float> ascending) {
    std::vector<float> out;
    for (std::size_t i = 1; i < ascending.size(); ++i) {
        out.push_back((ascending[i - 1] + ascending[i]) * 0.5f);
    }
    return out;
}

std::vector<ThresholdCandidate> candidate_thresholds(const std::vector<EvalRow>& rows,
                                                     std::uint64_t top, float vs, float bs) {
    const std::vector<float> V = sorted_present(rows, &EvalRow::best_vec);
    const std::vector<float> B = sorted_present(rows, &EvalRow::best_bm25);
    if (V.empty() || B.empty()) {
        return {};
    }

    // The candidates in grid order.
    std::vector<float> vector_candidates{std::max(V.front() - 0.05f, 0.0f)};
    // Each distance gets a candidate just below it, which excludes it, and one just above, which
    // admits it. Distances {0.30, 0.40} give 0.25, 0.2999, 0.3001, 0.3999, 0.4001 and then the
    // midpoint 0.35. This order defines the grid index, so changing it changes how ties are
    // settled.
    for (float v : V) {
        vector_candidates.push_back(v - 0.0001f);
        vector_candidates.push_back(v + 0.0001f);
    }
    for (float m : threshold_midpoints(V)) {
        vector_candidates.push_back(m);
    }
    std::vector<float> bm25_candidates;
    for (float b : B) {
        bm25_candidates.push_back(b - 0.0001f);
        bm25_candidates.push_back(b + 0.0001f);
    }
    for (float m : threshold_midpoints(B)) {
        bm25_candidates.push_back(m);
    }
    // A floor above the highest observed score adds points where the weak rule admits no row.
    bm25_candidates.push_back(B.back() + 1.0f);
    const std::size_t nb = bm25_candidates.size();

    // Rows decided without the weak floor, and the rest by their distance.
    struct Pending {
        float v;
        std::size_t bucket;  // BM25 candidates at or below its score
        LabelExpect expect;
    };
    std::vector<float> bm25_sorted = bm25_candidates;
    std::sort(bm25_sorted.begin(), bm25_sorted.end());
    // Counts candidates not above x. A score reaches a candidate exactly when its count is at
    // least the candidate's own count. With sorted candidates {1, 2, 2, 3}, candidate 2 has count
    // 3; a score of 2.5 also has 3 and passes, while 1.5 has 1 and does not.
    const auto at_or_below = [&](float x) {
        return static_cast<std::size_t>(
            std::upper_bound(bm25_sorted.begin(), bm25_sorted.end(), x) - bm25_sorted.begin());
    };
    std::size_t base_none = 0, base_answer = 0, base_weak = 0;  // counted at every point
    std::vector<Pending> pending;
    for (const EvalRow& row : rows) {
        const float v = v_of(row);
        const float b = b_of(row);
        // The strong limits are fixed for the whole grid, so these rows pass at every point: a
        // None row is a constant error, and the others are never an error.
        if (v <= vs || b >= bs) {
            base_none += row.expect == LabelExpect::None ? 1 : 0;
            continue;
        }
        // Blocked until the sweep covers it; a NaN never passes.
        base_answer += row.expect == LabelExpect::Answer ? 1 : 0;
        base_weak += row.expect == LabelExpect::Weak ? 1 : 0;
        // NaN would break the ordering that the sort below relies on. Infinite distances may stay:
        // they sort last and no finite candidate covers them.
        if (!std::isnan(v) && !std::isnan(b)) {
            pending.push_back({v, at_or_below(b), row.expect});
        }
    }
    std::sort(pending.begin(), pending.end(),
              [](const Pending& a, const Pending& b) { return a.v < b.v; });

    // Per BM25 candidate: the first bucket that reaches it, and its margin.
    std::vector<std::size_t> first_bucket(nb);
    std::vector<float> bm25_margin(nb);
    for (std::size_t j = 0; j < nb; ++j) {
        first_bucket[j] = at_or_below(bm25_candidates[j]);
        bm25_margin[j] = nearest_distance(B, bm25_candidates[j]);
    }

    std::vector<std::size_t> sweep(vector_candidates.size());
    std::iota(sweep.begin(), sweep.end(), std::size_t{0});
    // Going upward in distance means covered rows only accumulate and none has to be removed. The
    // sweep sorts indexes rather than values, so each point keeps its original grid index.
    std::stable_sort(sweep.begin(), sweep.end(), [&](std::size_t a, std::size_t b) {
        return vector_candidates[a] < vector_candidates[b];
    });

    const std::uint64_t grid = static_cast<std::uint64_t>(vector_candidates.size()) * nb;
    // At least one entry is kept even when top is 0, so a non-empty grid gives a non-empty result.
    // The cap at the grid size bounds the heap for a very large top.
    BestEntries best(
        static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(top, 1), grid)));
    // Covered rows per bucket, by expectation; the suffix sums of a bucket count the rows
    // that reach a BM25 candidate of that bucket. Buckets 1..nb are the ones candidates
    // start at (each reaches at least its own value).
    std::vector<std::size_t> answer_hist(nb + 2), weak_hist(nb + 2), none_hist(nb + 2);
    std::vector<std::size_t> answer_at(nb + 2), weak_at(nb + 2), none_at(nb + 2);
    // Leaf k holds the total error for BM25 candidates whose first bucket is k + 1. Before any row
    // is covered, every leaf has the same total: strong-passing None rows plus all pending Answer
    // and Weak rows as blocked.
    PrefixAddMinTree totals(std::vector<std::int64_t>(
        nb, static_cast<std::int64_t>(base_none + base_answer + base_weak)));
    std::size_t covered_none = 0;
    std::size_t covered = 0;
    bool stale = true;
    for (const std::size_t i : sweep) {
        const float vw = vector_candidates[i];
        while (covered < pending.size() && pending[covered].v <= vw) {
            const Pending& p = pending[covered++];
            (p.expect == LabelExpect::Answer ? answer_hist
             : p.expect == LabelExpect::Weak ? weak_hist
                                             : none_hist)[p.bucket] += 1;
            // The row now passes at the BM25 candidates of buckets 1..bucket.
            if (p.bucket >= 1) {
                // Letting a None row through adds an error, while letting an Answer or Weak row
                // through removes one. Bucket b maps to leaves 0 to b - 1; bucket 0 reaches no
                // candidate and changes nothing.
                totals.add_prefix(p.bucket - 1, p.expect == LabelExpect::None ? 1 : -1);
                // Only a None row that reaches the highest candidate passes at every point of this
                // grid row, so only such rows may raise the bound's none count. Counting others
                // would make the bound too strict and skip valid points.
                covered_none += p.expect == LabelExpect::None && p.bucket == nb ? 1 : 0;
            }
            stale = true;
        }
        // Every point of this grid row is at best the lowest total, the fewest none rows
        // let through (those reaching the highest candidate), this row's vector margin
        // and its first index; skip the row whole when even that cannot beat the kept.
        const float vector_margin = nearest_distance(V, vw);
        const Entry bound{static_cast<std::size_t>(totals.min()),
                          base_none + covered_none,
                          vector_margin,
                          static_cast<std::uint64_t>(i) * nb,
                          0,
                          0};
        if (best.full() && !better(bound, best.worst())) {
            continue;
        }
        // Suffix sums are rebuilt only when rows were covered since the last rebuild. The flag
        // survives skipped grid rows, so the next row that is examined catches up on all of them.
        if (stale) {
            // Runs from nb down to 0. Slot nb + 1 stays zero and serves as the end of the sum,
            // which is why the arrays have nb + 2 slots.
            for (std::size_t t = nb + 1; t-- > 0;) {
                answer_at[t] = answer_at[t + 1] + answer_hist[t];
                weak_at[t] = weak_at[t + 1] + weak_hist[t];
                none_at[t] = none_at[t + 1] + none_hist[t];
            }
            stale = false;
        }
        for (std::size_t j = 0; j < nb; ++j) {
            const std::size_t t = first_bucket[j];
            const std::size_t none_passed = base_none + none_at[t];
            // Covered rows were all counted in the base numbers first, so these unsigned
            // subtractions cannot wrap.
            const std::size_t answer_blocked = base_answer - answer_at[t];
            const std::size_t weak_blocked = base_weak - weak_at[t];
            const std::size_t total = none_passed + answer_blocked + weak_blocked;
            if (!best.worth_offering(total)) {
                continue;
            }
            best.offer({total, none_passed, std::min(vector_margin, bm25_margin[j]),
                        static_cast<std::uint64_t>(i) * nb + j, answer_blocked, weak_blocked});
        }
    }

    std::vector<ThresholdCandidate> out;
    for (const Entry& e : best.take_sorted()) {
        // Splits the index back into its two candidates: with nb = 30, index 65 is vector
        // candidate 2 and BM25 candidate 5.
        out.push_back({vector_candidates[e.index / nb], bm25_candidates[e.index % nb],
                       e.none_passed, e.answer_blocked, e.weak_blocked});
    }
    return out;
}

// Tracks the largest Answer distance in a, the smallest Weak distance in g, the smallest Answer
// score in h and the largest Weak score in l. None rows, and rows that meet neither weak limit,
// are ignored.
StrongSuggestion suggest_strong_thresholds(const std::vector<EvalRow>& rows, float vw, float bw) {
    float a = -kInf, g = kInf, h = kInf, l = -kInf;
    for (const EvalRow& row : rows) {
        if (row.expect == LabelExpect::None || !(v_of(row) <= vw || b_of(row) >= bw)) {
            continue;
        }
        if (row.expect == LabelExpect::Answer) {
            if (row.best_vec) {
                a = std::max(a, *row.best_vec);
            }
            if (row.best_bm25) {
                h = std::min(h, *row.best_bm25);
            }
        } else {
            if (row.best_vec) {
                g = std::min(g, *row.best_vec);
            }
            if (row.best_bm25) {
                l = std::max(l, *row.best_bm25);
            }
        }
    }
    // The infinite starting values mark a side without samples, so the finite tests require all
    // four. With a = 0.30, g = 0.40, h = 12 and l = 8 the result is 0.35 and 10. Overlap on either
    // measure rejects both midpoints.
    if (std::isfinite(a) && std::isfinite(g) && std::isfinite(h) && std::isfinite(l) && a < g &&
        h > l) {
        return {(a + g) * 0.5f, (h + l) * 0.5f, "数据可分（取 answer 最差与 weak 最好的中点）"};
    }
    const config_store::AppConfig defaults = config_store::default_config();
    const float rv = defaults.evidence_vector_strong_max / defaults.evidence_vector_weak_max;
    const float rb = defaults.evidence_bm25_strong_min / defaults.evidence_bm25_weak_min;
    // The 0.001 step keeps each strong limit stricter than its weak one even if the ratio would
    // not; a distance limit is also held at 0 or above. With vw = 0.5, a ratio of 0.8 gives 0.4
    // and a ratio of 1 gives 0.499.
    return {std::max(0.0f, std::min(vw * rv, vw - 0.001f)), std::max(bw * rb, bw + 0.001f),
            "数据不可分 → 按出厂比例缩放（**猜的**，请补足 weak 样本后重标）"};
}

std::string calibrate_thresholds(const config_store::AppConfig& config,
                                 const std::vector<EvalRow>& rows, std::uint64_t top) {
    // Filled by position in the order vs, vw, bs, bw. All four are floats, so a swapped pair would
    // still compile.
    const PassThresholds in_force{config.evidence_vector_strong_max,
                                  config.evidence_vector_weak_max, config.evidence_bm25_strong_min,
                                  config.evidence_bm25_weak_min};
    const Composition c = composition(rows);
    std::string out;
    const auto line = [&out](std::string_view text) {
        out += text;
        out += '\n';
    };

    line("== 标注集构成 ==");
    line(
        fmt::format("answer={}  weak={}  none={}  合计={}", c.answer, c.weak, c.none, rows.size()));
    const auto count = [&rows](auto predicate) {
        return static_cast<std::size_t>(std::count_if(rows.begin(), rows.end(), predicate));
    };
    if (const std::size_t n = count([](const EvalRow& r) { return r.rewritten.has_value(); })) {
        line(fmt::format("ℹ 有 {} 行是「没证据后关键词重试」救回来的；报告最后一列记了实际查询。",
                         n));
    }
    if (const std::size_t n = count([](const EvalRow& r) {
            return r.note && domain::utf8::trim_start(*r.note).starts_with("AUTO");
        })) {
        line(fmt::format("⚠ 有 {} 行是自动草案（note 以 AUTO 开头），指标会偏乐观 ——", n));
        line("它们记的是「当前检索器怎么判」，不是金标。人工核对后删掉 AUTO 再当基线。");
    }
    // An empty optional does not equal false, so rows without hints are not counted.
    // build_eval_row stores false as soon as one hint of the row is missing from the candidates.
    if (const std::size_t n = count([](const EvalRow& r) { return r.hinted_recalled == false; })) {
        line(fmt::format(
            "⚠ 有 {} 行标了 source_hint 但这条笔记**根本没被召回到**（地板之前也没有）。", n));
        line("这不是阈值问题，阈值怎么调都救不回来 —— 属于召回问题（切分/embedding/查询改写），");
        line("见报告里 hinted_recalled=NO 的行。");
    }

    line("");
    line("== 检索排序指标 ==");
    const EvalMetrics m = compute_eval_metrics(rows);
    if (m.hinted > 0) {
        line(fmt::format("标了期望路径的行 {}/{}", m.hinted, m.rows));
        line(fmt::format("pool_recall  = {}   ← 期望内容进「地板之前候选」的比例（召回上限）",
                         f3(m.pool_recall)));
        line(fmt::format("final_recall = {}   ← 期望内容进「最终上下文」的比例",
                         f3(m.final_recall)));
        line(fmt::format("MRR@k        = {}   ← 首次命中的平均倒数排名", f3(m.mrr)));
        line(fmt::format("FCR          = {}   ← 证据链完整（全部期望路径都进上下文）", f3(m.fcr)));
        line(fmt::format("JSR          = {}   ← 链完整且判为 found", f3(m.jsr)));
        line(fmt::format("弃权正确率   = {}   ← 标 none 的行判成 no_evidence 的比例（{} 行）",
                         f3(m.abstention), m.none_rows));
        line(fmt::format("召回失败（池内也没有）{} 行｜排序或地板失败（池内有、最终缺）{} 行",
                         m.recall_failures, m.ranking_failures));
        line(fmt::format("诊断：{}", diagnosis(m)));
    } else {
        line("标注里没有可用的 source_hint，排序指标无法计算（只能标定阈值）。");
    }

    line("");
    line("== 当前生产阈值 ==");
    line(fmt::format("EVIDENCE_VECTOR_WEAK_MAX={}  EVIDENCE_BM25_WEAK_MIN={}", f4(in_force.vw),
                     f4(in_force.bw)));
    std::size_t none_passed = 0, answer_blocked = 0, weak_blocked = 0;
    // Counts errors with the full pass rule, strong limits included, so the figures are comparable
    // with the candidate table, which holds the same strong limits.
    for (const EvalRow& row : rows) {
        const bool pass = passes(row, in_force);
        none_passed += row.expect == LabelExpect::None && pass ? 1 : 0;
        answer_blocked += row.expect == LabelExpect::Answer && !pass ? 1 : 0;
        weak_blocked += row.expect == LabelExpect::Weak && !pass ? 1 : 0;
    }
    line(fmt::format("→ none 被误放行 {}/{}｜answer 被误拦 {}/{}｜weak 被误拦 {}/{}", none_passed,
                     c.none, answer_blocked, c.answer, weak_blocked, c.weak));
    // Uses the status recorded at retrieval time rather than recomputing it from the thresholds.
    if (const std::size_t n = count([](const EvalRow& r) {
            return r.expect == LabelExpect::Weak && r.status == "found";
        })) {
        line(fmt::format("⚠ weak 被误升级为 found {}/{}（只沾边却被当成强证据）。", n, c.weak));
        line(
            fmt::format("这一项由 strong 阈值决定（EVIDENCE_VECTOR_STRONG_MAX={} / "
                        "EVIDENCE_BM25_STRONG_MIN={}），",
                        f4(in_force.vs), f4(in_force.bs)));
        line("与 weak 地板无关，因此不出现在下面的候选表里。");
    }

    const std::vector<ThresholdCandidate> grid =
        candidate_thresholds(rows, top, in_force.vs, in_force.bs);
    // Returning here also protects the grid.front() below, which needs at least one candidate.
    if (grid.empty()) {
        line("");
        line("标注数据不足，无法给出候选阈值。");
        return out;
    }
    line("");
    line("== 候选阈值（按 总错误 → none 误放行 排序）==");
    line("vector_weak_max\tbm25_weak_min\tnone误放行\tanswer误拦\tweak误拦\t总错误");
    for (const ThresholdCandidate& t : grid) {
        line(fmt::format("{}\t{}\t{}\t{}\t{}\t{}", f4(t.vector_weak_max), f4(t.bm25_weak_min),
                         t.none_passed, t.answer_blocked, t.weak_blocked, t.total_error()));
    }

    // The strong pair is derived from this weak floor, so the four printed values belong together.
    // The reference points into grid, which must outlive it.
    const ThresholdCandidate& chosen = grid.front();
    const StrongSuggestion strong =
        suggest_strong_thresholds(rows, chosen.vector_weak_max, chosen.bm25_weak_min);
    line("");
    line("== 建议写入 .env / config.json 的一整套 ==");
    line(fmt::format("EVIDENCE_VECTOR_WEAK_MAX={}", f4(chosen.vector_weak_max)));
    line(fmt::format("EVIDENCE_BM25_WEAK_MIN={}", f4(chosen.bm25_weak_min)));
    line(fmt::format("EVIDENCE_VECTOR_STRONG_MAX={}", f4(strong.vector_strong_max)));
    line(fmt::format("EVIDENCE_BM25_STRONG_MIN={}", f4(strong.bm25_strong_min)));
    line(fmt::format("（strong 的依据：{}）", strong.basis));
    if (c.weak < 10) {
        line("");
        line(fmt::format(
            "⚠ weak 行只有 {} 条：strong 阈值基本不可信（found 与 weak 的分界需要更多样本）。",
            c.weak));
    }
    line("");
    line("注意：阈值只对**当前这份语料**有效。BM25 分数与 IDF 强相关，");
    line("换了 vault 规模或重建索引后应重跑本命令。");
    return out;
}

}  // namespace lorvane::eval
