#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "retrieval/evidence.hpp"
#include "retrieval/filters.hpp"
#include "retrieval/fusion.hpp"
#include "retrieval/name_match.hpp"
#include "retrieval/ordering.hpp"
#include "retrieval/rephrase.hpp"
#include "retrieval/scoring.hpp"

namespace {

using namespace lorvane;
using namespace lorvane::retrieval;

constexpr std::int64_t kNow = 1'717'243'200'000;

// A fused list as recall hands it on: 80 hits of 30 notes, tags, expiries and scores.
std::vector<RetrievalHit> fused_hits(std::size_t n) {
    std::mt19937 rng(42);
    std::uniform_real_distribution<float> distance(0.4f, 1.2f);
    std::uniform_int_distribution<int> pick(0, 29);
    std::vector<RetrievalHit> hits;
    for (std::size_t i = 0; i < n; ++i) {
        RetrievalHit hit;
        const int doc = pick(rng);
        hit.chunk_id = "c_" + std::to_string(i);
        hit.doc_id = "d_" + std::to_string(doc);
        hit.source_path =
            "notes/topic" + std::to_string(doc % 5) + "/note" + std::to_string(doc) + ".md";
        hit.knowledge_stage = static_cast<domain::KnowledgeStage>(doc % 3);
        hit.importance = doc % 6;
        hit.tags = {"项目/检索", "reading", "Book/科幻"};
        if (doc % 4 == 0)
            hit.expire_at = "2030-01-01";
        hit.doc_mtime_ms = kNow - static_cast<std::int64_t>(doc) * 86'400'000;
        hit.vector_distance = distance(rng);
        if (i % 2 == 0)
            hit.bm25_score = 10.0f + static_cast<float>(i % 40);
        hit.rrf = 0.6 / (static_cast<double>(i) + 61.0);
        hits.push_back(std::move(hit));
    }
    return hits;
}

// Hard filter, score adjustment, sort, floor, gate and diversity over one fused list.
void BM_RankingStages(benchmark::State& state) {
    const std::vector<RetrievalHit> input = fused_hits(static_cast<std::size_t>(state.range(0)));
    config_store::AppConfig config;
    QueryPlan plan;
    plan.tags = {"book"};
    plan.scope = {"notes/"};
    const EvidenceThresholds thresholds;
    for (auto _ : state) {
        HardFilterOutcome filtered = apply_hard_filter(input, plan, kNow);
        adjust_scores(filtered.kept, config, kNow);
        sort_hits(filtered.kept);
        retain_confident_hits(filtered.kept, thresholds);
        benchmark::DoNotOptimize(evidence_strength(filtered.kept, thresholds));
        DiversifiedHits kept = diversify_hits(std::move(filtered.kept), 2, 6);
        benchmark::DoNotOptimize(kept.kept.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RankingStages)->Arg(80)->Arg(100);

// Two recall lists of 40 that share half their chunks, fused and sorted.
void BM_FuseRrf(benchmark::State& state) {
    std::vector<storage::VectorHit> vectors;
    std::vector<storage::bm25::Bm25Hit> bm25;
    for (int i = 0; i < 40; ++i) {
        vectors.push_back({"c_" + std::to_string(i), 0.5f + 0.01f * static_cast<float>(i)});
        bm25.push_back({"c_" + std::to_string(i * 2), 60.0f - static_cast<float>(i)});
    }
    for (auto _ : state) {
        std::vector<FusedCandidate> fused = fuse_rrf(vectors, bm25, 0.6, 0.4, 60.0);
        benchmark::DoNotOptimize(fused.data());
    }
}
BENCHMARK(BM_FuseRrf);

const char* const kQuestion =
    "请问如何在 Obsidian 里配置 Qwen2.5-7B 做 RAG 检索增强，最近三个月的笔记";

void BM_QueryTermsAndNameScores(benchmark::State& state) {
    const std::vector<RetrievalHit> notes = fused_hits(20);
    for (auto _ : state) {
        const std::vector<std::string> terms = query_terms(kQuestion);
        double best = 0.0;
        for (const RetrievalHit& note : notes) {
            best = std::max(best, name_match_score(terms, kQuestion, note.source_path,
                                                   "Qwen2.5-7B RAG 检索配置"));
        }
        benchmark::DoNotOptimize(best);
    }
}
BENCHMARK(BM_QueryTermsAndNameScores);

void BM_RetryQuery(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(retry_query(kQuestion));
}
BENCHMARK(BM_RetryQuery);

}  // namespace

BENCHMARK_MAIN();
