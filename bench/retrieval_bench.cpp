// The ranking stages over one fused list; name lookup over stores of 2,000 to 33,000 notes
// (the statement that lower-cases every name, the kept names, and the kept names read
// again after a commit, as a command's single lookup pays it); and the question-side work
// of a 64 KiB to 4 MiB question, which must grow no faster than the question.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_dirs.hpp"
#include "config_store/app_config.hpp"
#include "domain/hash.hpp"
#include "retrieval/evidence.hpp"
#include "retrieval/filters.hpp"
#include "retrieval/fusion.hpp"
#include "retrieval/name_match.hpp"
#include "retrieval/ordering.hpp"
#include "retrieval/planner/planner.hpp"
#include "retrieval/recall.hpp"
#include "retrieval/rephrase.hpp"
#include "retrieval/scoring.hpp"
#include "retrieval/two_hop/queries.hpp"
#include "storage/migrations/runner.hpp"
#include "storage/sqlite/chunks.hpp"
#include "storage/sqlite/connection.hpp"
#include "storage/sqlite/documents.hpp"
#include "storage/sqlite/store.hpp"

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

// A store of `notes` notes of three chunks each, named as a vault's notes are
// ("folder{i % 100}/note-{i}.md", a title of mixed words), written in one transaction.
class NamedStore {
  public:
    explicit NamedStore(int notes)
        : root_(bench::make_temp_dir("lorvane-names-bench")),
          store_(storage::open_database(root_ / "rag.sqlite")) {
        storage::run_migrations(store_);
        static const char* const kWords[] = {"检索",  "向量", "index", "模型", "读书",
                                             "vault", "项目", "agent", "周报", "设计"};
        auto connection = store_.acquire();
        storage::sqlite::Transaction transaction(*connection);
        for (int i = 0; i < notes; ++i) {
            storage::DocumentFields doc;
            doc.source_path =
                "folder" + std::to_string(i % 100) + "/note-" + std::to_string(i) + ".md";
            doc.doc_id = domain::doc_id_for(doc.source_path);
            doc.source_title = std::string(kWords[i % 10]) + " " + kWords[(i / 10) % 10] +
                               " note " + std::to_string(i);
            doc.source_type = domain::SourceType::Note;
            doc.content_hash = domain::content_hash_for(doc.source_path);
            doc.file_size = 10;
            doc.file_mtime_ms = 1'700'000'000'000 + i;
            doc.knowledge_stage = domain::KnowledgeStage::Raw;
            doc.importance = 3;
            doc.embedding_model = "bench";
            doc.index_version = "4";
            storage::upsert_document(*connection, doc, "2026-01-01T00:00:00Z");
            std::vector<storage::ChunkFields> chunks;
            for (int c = 0; c < 3; ++c) {
                storage::ChunkFields chunk;
                chunk.doc_id = doc.doc_id;
                chunk.chunk_index = c;
                chunk.chunk_text = doc.source_title + " part " + std::to_string(c);
                chunk.content_hash = domain::content_hash_for(chunk.chunk_text);
                chunk.chunk_id = domain::chunk_id_for(doc.doc_id, static_cast<std::uint64_t>(c),
                                                      chunk.content_hash);
                chunk.heading_path = "# H";
                chunks.push_back(std::move(chunk));
            }
            storage::replace_document_chunks(*connection, doc.doc_id, chunks, false,
                                             "2026-01-01T00:00:00Z");
        }
        transaction.commit();
    }
    ~NamedStore() {
        storage::close_database(store_);
        std::filesystem::remove_all(root_);
    }

    const storage::SqliteStore& store() const { return store_; }

    // A committed change that leaves every name as it was; the kept names are read again.
    void touch() {
        auto connection = store_.acquire();
        connection->exec("UPDATE documents SET importance = importance % 5 + 1 WHERE rowid = 1");
    }

  private:
    std::filesystem::path root_;
    storage::SqliteStore store_;
};

NamedStore& named_store(int notes) {
    static std::map<int, std::unique_ptr<NamedStore>> stores;
    std::unique_ptr<NamedStore>& store = stores[notes];
    if (store == nullptr)
        store = std::make_unique<NamedStore>(notes);
    return *store;
}

// The retrieve benchmark's question: none of its terms names a note, so every name is
// read, the worst case of a lookup.
const char* const kUnnamedQuestion = "项目 的 知识 笔记 检索 怎么 做 vector index";
// Terms that the newest notes' titles hold: the lookup can stop at its 20th note.
const char* const kNamedQuestion = "设计 周报 的 agent";

void BM_NameLookupStatement(benchmark::State& state, const char* question) {
    const NamedStore& names = named_store(static_cast<int>(state.range(0)));
    const std::vector<std::string> terms = query_terms(question);
    for (auto _ : state)
        benchmark::DoNotOptimize(storage::find_first_chunks_by_name(names.store(), terms, 20));
}

void BM_NameLookupKept(benchmark::State& state, const char* question) {
    const NamedStore& names = named_store(static_cast<int>(state.range(0)));
    const std::vector<std::string> terms = query_terms(question);
    for (auto _ : state)
        benchmark::DoNotOptimize(find_named_notes(names.store(), terms));
}

void BM_NameLookupAfterCommit(benchmark::State& state, const char* question) {
    NamedStore& names = named_store(static_cast<int>(state.range(0)));
    const std::vector<std::string> terms = query_terms(question);
    for (auto _ : state) {
        state.PauseTiming();
        names.touch();
        state.ResumeTiming();
        benchmark::DoNotOptimize(find_named_notes(names.store(), terms));
    }
}

const bool kNameLookups = [] {
    for (const auto& [kind, question] :
         {std::pair{"Unnamed", kUnnamedQuestion}, std::pair{"Named", kNamedQuestion}}) {
        for (const auto& [name, run] :
             {std::pair{"BM_NameLookupStatement", &BM_NameLookupStatement},
              std::pair{"BM_NameLookupKept", &BM_NameLookupKept},
              std::pair{"BM_NameLookupAfterCommit", &BM_NameLookupAfterCommit}}) {
            benchmark::RegisterBenchmark((std::string(name) + "/" + kind).c_str(), run, question)
                ->Arg(2'000)
                ->Arg(10'000)
                ->Arg(22'000)
                ->Arg(33'000)
                ->Unit(benchmark::kMillisecond);
        }
    }
    return true;
}();

// A question of about `bytes` bytes: the short question again and again with a counter, so
// that its words, quotes and identifiers keep coming new.
std::string long_question(std::size_t bytes) {
    std::string question;
    for (int i = 0; question.size() < bytes; ++i)
        question += std::string(kQuestion) + " \"v" + std::to_string(i) + " 读书笔记\" model-" +
                    std::to_string(i) + "，";
    return question;
}

// The question-side work of one retrieval, without the stores: planning, the BM25 query,
// name terms and scores, the retry query and the two-hop queries.
void BM_LongQuestion(benchmark::State& state) {
    const std::string question = long_question(static_cast<std::size_t>(state.range(0)));
    const config_store::AppConfig config = config_store::default_config();
    const std::vector<RetrievalHit> rows = fused_hits(20);
    RetrievalResult first;
    first.hits = rows;
    for (auto _ : state) {
        const QueryPlan plan = plan_query(question, domain::RetrievalView::All, kNow);
        benchmark::DoNotOptimize(bm25_recall_query(question, plan, config, false));
        const std::vector<std::string> terms = query_terms(question);
        std::vector<RetrievalHit> hits = rows;
        std::vector<storage::ChunkHit> named(rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            named[i].chunk.chunk_id = "new" + std::to_string(i);
            named[i].source_path = rows[i].source_path;
            named[i].source_title = "Qwen2.5-7B RAG 检索配置";
        }
        merge_name_matches(hits, terms, question, named);
        benchmark::DoNotOptimize(retry_query(question));
        benchmark::DoNotOptimize(build_two_hop_queries(question, first, 2));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LongQuestion)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Arg(4 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
