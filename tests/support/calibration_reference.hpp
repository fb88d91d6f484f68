/*
 * Finds the best threshold pairs by brute force. It derives candidate cut-offs for the vector and
 * BM25 scores from the rows, crosses the two lists, counts the misjudged rows at each crossing and
 * ranks the points. Float arithmetic, the order of the candidates and the stable sort all shape
 * the result, so changing one can change the output.
 */
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "eval/calibration.hpp"

namespace lorvane::test {

// The grid exactly as described: every row counted at every point, every point kept,
// then one stable sort. Cubic, and the reference the sweep must match bit for bit.
inline std::vector<eval::ThresholdCandidate> direct_candidates(
    const std::vector<eval::EvalRow>& rows, std::uint64_t top, float vs, float bs) {
    std::vector<float> V, B;
    for (const eval::EvalRow& r : rows) {
        if (r.best_vec)
            V.push_back(*r.best_vec);
        if (r.best_bm25)
            B.push_back(*r.best_bm25);
    }
    std::sort(V.begin(), V.end());
    std::sort(B.begin(), B.end());
    // With no score at all on one side there are no candidates to cross, so the result is empty.
    if (V.empty() || B.empty())
        return {};
    // Scores 0.2 and 0.6 give 0.15, then 0.1999, 0.2001, 0.5999 and 0.6001, then the midpoint 0.4.
    // Equal scores yield repeated candidates, which stay in the grid.
    std::vector<float> vc{std::max(V[0] - 0.05f, 0.0f)};
    for (float v : V) {
        vc.push_back(v - 0.0001f);
        vc.push_back(v + 0.0001f);
    }
    for (std::size_t i = 1; i < V.size(); ++i)
        vc.push_back((V[i - 1] + V[i]) * 0.5f);
    std::vector<float> bc;
    for (float b : B) {
        bc.push_back(b - 0.0001f);
        bc.push_back(b + 0.0001f);
    }
    for (std::size_t i = 1; i < B.size(); ++i)
        bc.push_back((B[i - 1] + B[i]) * 0.5f);
    // A cut-off above the highest BM25 score seen. Unlike the vector list, this one has no extra
    // point below the lowest score.
    bc.push_back(B.back() + 1.0f);

    struct Point {
        eval::ThresholdCandidate c;
        float margin;
    };
    std::vector<Point> grid;
    for (float vw : vc) {
        for (float bw : bc) {
            Point p{{vw, bw, 0, 0, 0}, std::numeric_limits<float>::infinity()};
            for (const eval::EvalRow& r : rows) {
                const bool pass = eval::passes(r, {vs, vw, bs, bw});
                if (r.expect == eval::LabelExpect::None && pass)
                    ++p.c.none_passed;
                if (r.expect == eval::LabelExpect::Answer && !pass)
                    ++p.c.answer_blocked;
                if (r.expect == eval::LabelExpect::Weak && !pass)
                    ++p.c.weak_blocked;
            }
            float mv = std::numeric_limits<float>::infinity(),
                  mb = std::numeric_limits<float>::infinity();
            // The margin is the distance to the nearest observed score on either axis. With vector
            // scores 0.2 and 0.6, a cut-off of 0.4 has distance 0.2, but a BM25 distance of 0.0001
            // would then decide.
            for (float v : V)
                mv = std::min(mv, std::fabs(vw - v));
            for (float b : B)
                mb = std::min(mb, std::fabs(bw - b));
            p.margin = std::min(mv, mb);
            grid.push_back(p);
        }
    }
    // Lower total error wins, then fewer passed None rows, then the wider margin. Points equal in
    // all three keep grid order, vector candidate first.
    std::stable_sort(grid.begin(), grid.end(), [](const Point& a, const Point& b) {
        if (a.c.total_error() != b.c.total_error())
            return a.c.total_error() < b.c.total_error();
        if (a.c.none_passed != b.c.none_passed)
            return a.c.none_passed < b.c.none_passed;
        return a.margin > b.margin;
    });
    std::vector<eval::ThresholdCandidate> out;
    // A `top` of 0 still returns one candidate.
    for (std::size_t i = 0; i < grid.size() && i < std::max<std::uint64_t>(top, 1); ++i)
        out.push_back(grid[i].c);
    return out;
}

}  // namespace lorvane::test
