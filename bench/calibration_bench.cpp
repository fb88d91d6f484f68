/*
 * Times threshold calibration over synthetic labelled rows in three ways: the library's sweep, the
 * direct reference, and a bare walk of the grid. The first two build their rows from the same
 * generator and pass the same arguments, so their times at 600 rows can be set side by side; the
 * sweep and the bare walk meet at 10,000 rows. Rows are always built before the timed loop.
 */
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "eval/calibration.hpp"
#include "support/calibration_reference.hpp"

namespace {

using namespace lorvane;
using eval::EvalRow;
using eval::LabelExpect;

// Labelled rows as an eval run leaves them: distances and scores spread over their usual
// ranges, one in ten without a distance or a score.
std::vector<EvalRow> generated_rows(std::size_t n) {
    // The fixed seed gives the same rows for a given n in every benchmark, which the comparisons
    // depend on.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> distance(0.2f, 1.3f);
    std::uniform_real_distribution<float> score(0.0f, 60.0f);
    std::uniform_int_distribution<int> pick(0, 9);
    std::vector<EvalRow> rows(n);
    for (EvalRow& row : rows) {
        // Ten values over three labels: 0, 3, 6 and 9 give label 0, so it takes about 40% of the
        // rows and the others 30% each.
        row.expect = static_cast<LabelExpect>(pick(rng) % 3);
        if (pick(rng) != 0)
            row.best_vec = distance(rng);
        if (pick(rng) != 0)
            row.best_bm25 = score(rng);
    }
    return rows;
}

// The peak belongs to the whole process and never falls, so a figure also covers whatever ran
// earlier in it. Linux gives ru_maxrss in KiB, hence the division.
void report_peak_memory(benchmark::State& state) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The sweep over the whole grid, keeping the best ten.
void BM_CalibrateSweep(benchmark::State& state) {
    const std::vector<EvalRow> rows = generated_rows(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(eval::candidate_thresholds(rows, 10, 0.71f, 50.0f));
    }
    report_peak_memory(state);
}
BENCHMARK(BM_CalibrateSweep)->Arg(10'000)->Arg(600)->Unit(benchmark::kMillisecond);

// Every row at every point, every point kept and sorted.
void BM_CalibrateDirect(benchmark::State& state) {
    const std::vector<EvalRow> rows = generated_rows(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(test::direct_candidates(rows, 10, 0.71f, 50.0f));
    }
    report_peak_memory(state);
}
BENCHMARK(BM_CalibrateDirect)->Arg(600)->Unit(benchmark::kMillisecond);

// The floor under any calibration: only walking the grid and each point's margin.
void BM_GridAndMarginsOnly(benchmark::State& state) {
    const std::vector<EvalRow> rows = generated_rows(static_cast<std::size_t>(state.range(0)));
    std::vector<float> V, B;
    for (const EvalRow& row : rows) {
        if (row.best_vec)
            V.push_back(*row.best_vec);
        if (row.best_bm25)
            B.push_back(*row.best_bm25);
    }
    std::sort(V.begin(), V.end());
    std::sort(B.begin(), B.end());
    // Needs sorted values: only the first value not below x and the one before it can be closest.
    // With {0.3, 0.5} and x = 0.42 the distances are 0.08 and 0.12, so 0.08 is returned; an empty
    // list gives infinity.
    const auto nearest = [](const std::vector<float>& values, float x) {
        const auto at = std::lower_bound(values.begin(), values.end(), x);
        float best = std::numeric_limits<float>::infinity();
        if (at != values.end())
            best = std::min(best, std::fabs(x - *at));
        if (at != values.begin())
            best = std::min(best, std::fabs(x - *(at - 1)));
        return best;
    };
    std::vector<float> vc, bc;
    for (float v : V) {
        // Each value adds three cuts, just below, just above and on it. About 9,000 values an axis
        // make 27,000 cuts, so some 729 million points.
        vc.insert(vc.end(), {v - 0.0001f, v + 0.0001f, v});
    }
    for (float b : B) {
        bc.insert(bc.end(), {b - 0.0001f, b + 0.0001f, b});
    }
    std::vector<float> bm25_margin(bc.size());
    for (std::size_t j = 0; j < bc.size(); ++j)
        bm25_margin[j] = nearest(B, bc[j]);
    for (auto _ : state) {
        float widest = 0.0f;
        for (float vw : vc) {
            const float vector_margin = nearest(V, vw);
            for (float margin : bm25_margin)
                widest = std::max(widest, std::min(vector_margin, margin));
        }
        benchmark::DoNotOptimize(widest);
    }
    state.counters["points"] = static_cast<double>(vc.size() * bc.size());
}
BENCHMARK(BM_GridAndMarginsOnly)->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
