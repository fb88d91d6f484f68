// `retrieve` over generated vaults of 2,000 and 10,000 notes, each ingested and indexed once
// with the fixture embedding model (or the models folder in LORVANE_BENCH_MODELS): the
// whole process as a user runs it, the pipeline in-process at both sizes side by side (the
// growth from one to the other is the figure to watch), and each of its stages alone at
// 10,000 notes with the inputs the pipeline hands it, so that the stage times add up to the
// pipeline's.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench_dirs.hpp"
#include "child_process.hpp"
#include "config_store/app_config.hpp"
#include "ingestion/indexer/indexer.hpp"
#include "ingestion/pipeline/ingest.hpp"
#include "note_generator.hpp"
#include "paired_timing.hpp"
#include "providers/embedding/onnx_embedder.hpp"
#include "retrieval/evidence.hpp"
#include "retrieval/expand/adjacent.hpp"
#include "retrieval/filters.hpp"
#include "retrieval/fusion.hpp"
#include "retrieval/name_match.hpp"
#include "retrieval/ordering.hpp"
#include "retrieval/packing.hpp"
#include "retrieval/pipeline.hpp"
#include "retrieval/recall.hpp"
#include "retrieval/rephrase.hpp"
#include "retrieval/scoring.hpp"
#include "retrieval/short_doc/short_doc.hpp"
#include "storage/migrations/runner.hpp"

namespace {

using namespace lorvane;
using namespace lorvane::retrieval;
namespace fs = std::filesystem;

constexpr int kNotes = 10'000;
constexpr const char* kQuestion = "项目 的 知识 笔记 检索 怎么 做 vector index";
// Both questions find nothing to cite in the generated notes, so the retry runs as well;
// this one's keyword form searches the same words and names the same terms.
constexpr const char* kRetryQuestion = "Zebra Quantum Index?";

using bench::make_temp_dir;
using bench::models_dir;

// The vault, its three stores and the embedder, built once per process.
struct Library {
    fs::path root = make_temp_dir("lorvane-retrieve-bench");
    config_store::AppConfig config = config_store::default_config();
    std::unique_ptr<providers::OnnxEmbedder> embedder;
    std::optional<storage::SqliteStore> store;
    storage::VectorStore vectors;
    std::shared_ptr<storage::bm25::Bm25Index> bm25;

    explicit Library(int notes) {
        config.obsidian_vault = root / "vault";
        config.sqlite_path = root / "data" / "rag.sqlite";
        config.lance_path = root / "data" / "lance";
        config.tantivy_path = root / "data" / "tantivy";
        config.fastembed_cache_dir = models_dir(root);
        bench::write_generated_vault(config.obsidian_vault, notes, 100);
        embedder = providers::open_embedder(config);
        store.emplace(storage::open_database(config.sqlite_path));
        storage::run_migrations(*store);
        ingestion::run_ingest(*store, config, {});
        vectors = storage::connect_vector_store(config.lance_path, embedder->dim());
        bm25 = storage::bm25::Bm25Index::open_or_create(config.tantivy_path);
        ingestion::index_pending_chunks({*store, *embedder, vectors, *bm25}, config, {});
    }
    ~Library() {
        storage::bm25::wait_bm25_merge(std::move(bm25));
        store.reset();
        fs::remove_all(root);
    }

    RetrievalContext context() const { return {*store, vectors, *bm25, config}; }
    std::vector<float> query_vector() const {
        return embedder->embed(std::vector<std::string>{kQuestion}).front();
    }
};

Library& library(int notes = kNotes) {
    static std::map<int, std::unique_ptr<Library>> libraries;
    std::unique_ptr<Library>& lib = libraries[notes];
    if (lib == nullptr)
        lib = std::make_unique<Library>(notes);
    return *lib;
}

// The pipeline's intermediate values, computed once the way it computes them.
struct StageInputs {
    QueryPlan plan;
    std::vector<storage::VectorHit> vector_hits;
    std::vector<storage::bm25::Bm25Hit> bm25_hits;
    std::vector<FusedCandidate> fused;
    std::vector<RetrievalHit> joined;
    std::vector<RetrievalHit> ranked;  // filtered, scored, sorted
    std::vector<RetrievalHit> final_hits;
    std::int64_t now = 0;
};

const StageInputs& inputs() {
    static const StageInputs in = [] {
        Library& lib = library();
        StageInputs s;
        s.now = 1'717'243'200'000;
        s.plan = plan_query(kQuestion, domain::RetrievalView::All, s.now);
        s.vector_hits = vector_recall(lib.vectors, lib.query_vector(), lib.config);
        s.bm25_hits = bm25_recall(*lib.bm25, kQuestion, s.plan, lib.config, false);
        s.fused = fuse_rrf(s.vector_hits, s.bm25_hits, lib.config.vector_weight,
                           lib.config.bm25_weight, lib.config.rrf_k);
        s.joined = load_fused_hits(*lib.store, s.fused);
        s.ranked = apply_hard_filter(s.joined, s.plan, s.now).kept;
        adjust_scores(s.ranked, lib.config, s.now);
        sort_hits(s.ranked);
        std::vector<RetrievalHit> floored = s.ranked;
        retain_confident_hits(floored, evidence_thresholds(lib.config));
        s.final_hits =
            diversify_hits(floored, lib.config.max_chunks_per_doc, lib.config.final_k).kept;
        return s;
    }();
    return in;
}

fs::path lorvane_binary() {
    if (const char* chosen = std::getenv("LORVANE_BENCH_BINARY"); chosen != nullptr && *chosen)
        return chosen;
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "lorvane";
}

void BM_RetrieveProcess(benchmark::State& state) {
    Library& lib = library();
    const std::string command =
        "env -i PATH=/usr/bin:/bin NO_COLOR=1 LORVANE_HOME='" + (lib.root / "home").string() +
        "' OBSIDIAN_VAULT='" + lib.config.obsidian_vault.string() + "' SQLITE_PATH='" +
        lib.config.sqlite_path.string() + "' LANCE_PATH='" + lib.config.lance_path.string() +
        "' TANTIVY_PATH='" + lib.config.tantivy_path.string() + "' FASTEMBED_CACHE_DIR='" +
        lib.config.fastembed_cache_dir.string() + "' '" + lorvane_binary().string() +
        "' retrieve '" + kQuestion + "' --json > /dev/null";
    // The process takes the BM25 writer lock; give it up for the runs.
    storage::bm25::wait_bm25_merge(std::move(lib.bm25));
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0)
            state.SkipWithError("retrieve failed");
    }
    lib.bm25 = storage::bm25::Bm25Index::open_or_create(lib.config.tantivy_path);
}
BENCHMARK(BM_RetrieveProcess)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly();

void BM_OpenStoresAndModel(benchmark::State& state) {
    const config_store::AppConfig& config = library().config;
    for (auto _ : state) {
        auto embedder = providers::open_embedder(config);
        storage::SqliteStore store = storage::open_database(config.sqlite_path);
        storage::run_migrations(store);
        benchmark::DoNotOptimize(embedder.get());
    }
}
BENCHMARK(BM_OpenStoresAndModel)->Unit(benchmark::kMillisecond);

void BM_EmbedQuestion(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(library().query_vector());
}
BENCHMARK(BM_EmbedQuestion)->Unit(benchmark::kMillisecond);

// `retrieve` as the command calls it, embedding included; range(0) is the vault's notes.
void run_retrieve(benchmark::State& state, const char* question) {
    Library& lib = library(static_cast<int>(state.range(0)));
    RetrievalOptions options;
    options.allow_retry = true;
    bool retried = false;
    for (auto _ : state) {
        RetrievalResult result = retrieve(question, *lib.embedder, lib.context(), options);
        // A first run without evidence is followed by the retry, whatever the retry finds.
        retried = retry_query(question).has_value() &&
                  (result.retry_query_used || result.evidence == EvidenceStrength::NoEvidence);
        benchmark::DoNotOptimize(result);
    }
    state.counters["ran_retry"] = retried ? 1 : 0;
}

// Each question at 2,000 and 10,000 notes, side by side.
void register_retrieve(const char* name, const char* question) {
    benchmark::RegisterBenchmark(name, run_retrieve, question)
        ->Arg(2'000)
        ->Arg(10'000)
        ->Unit(benchmark::kMillisecond)
        ->Repetitions(9)
        ->ReportAggregatesOnly();
}
const bool kRegistered = (register_retrieve("BM_Retrieve", kQuestion),
                          register_retrieve("BM_RetrieveWithRetry", kRetryQuestion), true);

void BM_StageVectorRecall(benchmark::State& state) {
    Library& lib = library();
    const std::vector<float> q = lib.query_vector();
    for (auto _ : state)
        benchmark::DoNotOptimize(vector_recall(lib.vectors, q, lib.config));
}
BENCHMARK(BM_StageVectorRecall)->Unit(benchmark::kMillisecond);

void BM_StageBm25Recall(benchmark::State& state) {
    Library& lib = library();
    for (auto _ : state)
        benchmark::DoNotOptimize(
            bm25_recall(*lib.bm25, kQuestion, inputs().plan, lib.config, false));
}
BENCHMARK(BM_StageBm25Recall)->Unit(benchmark::kMillisecond);

void BM_StageFuseAndLoadRows(benchmark::State& state) {
    Library& lib = library();
    const StageInputs& in = inputs();
    for (auto _ : state) {
        auto fused = fuse_rrf(in.vector_hits, in.bm25_hits, lib.config.vector_weight,
                              lib.config.bm25_weight, lib.config.rrf_k);
        benchmark::DoNotOptimize(load_fused_hits(*lib.store, fused));
    }
}
BENCHMARK(BM_StageFuseAndLoadRows)->Unit(benchmark::kMillisecond);

void BM_StageNameMatch(benchmark::State& state) {
    Library& lib = library();
    for (auto _ : state) {
        std::vector<RetrievalHit> hits = inputs().joined;
        const auto terms = query_terms(kQuestion);
        merge_name_matches(hits, terms, kQuestion, find_named_notes(*lib.store, terms));
        benchmark::DoNotOptimize(hits);
    }
}
BENCHMARK(BM_StageNameMatch)->Unit(benchmark::kMillisecond);

void BM_StageFilterScoreFloorDiversify(benchmark::State& state) {
    Library& lib = library();
    const StageInputs& in = inputs();
    for (auto _ : state) {
        auto kept = apply_hard_filter(in.joined, in.plan, in.now).kept;
        adjust_scores(kept, lib.config, in.now);
        sort_hits(kept);
        retain_confident_hits(kept, evidence_thresholds(lib.config));
        benchmark::DoNotOptimize(
            diversify_hits(std::move(kept), lib.config.max_chunks_per_doc, lib.config.final_k));
    }
}
BENCHMARK(BM_StageFilterScoreFloorDiversify)->Unit(benchmark::kMicrosecond);

void BM_StageShortDocExpansion(benchmark::State& state) {
    Library& lib = library();
    for (auto _ : state) {
        std::vector<RetrievalHit> hits = inputs().final_hits;
        benchmark::DoNotOptimize(expand_short_docs(hits, *lib.store, lib.config));
    }
}
BENCHMARK(BM_StageShortDocExpansion)->Unit(benchmark::kMillisecond);

void BM_StagePacking(benchmark::State& state) {
    const config_store::AppConfig& config = library().config;
    for (auto _ : state) {
        benchmark::DoNotOptimize(pack_context(
            inputs().final_hits,
            {.max_tokens = config.context_max_tokens, .title_chars = config.embed_title_chars}));
    }
}
BENCHMARK(BM_StagePacking)->Unit(benchmark::kMicrosecond);

// A question of about `bytes` bytes, its words and quotes new all along; 0 is the short one.
std::string question_of(std::int64_t bytes) {
    std::string question = kQuestion;
    for (int i = 0; question.size() < static_cast<std::size_t>(bytes); ++i)
        question +=
            " 读书笔记 \"note " + std::to_string(i) + "\" model-" + std::to_string(i) + "，";
    return question;
}

// The peak resident set ("VmHWM", since the last reset) or the current one ("VmRSS"), in
// MiB; Linux keeps both per process.
double status_mb(std::string_view field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
            return std::stod(line.substr(field.size() + 1)) / 1024.0;
    }
    return 0;
}
void reset_peak_rss() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// `retrieve` in process with a short question, a 128 KiB one (the most a command-line
// argument holds) and a 4 MiB one (the API's body cap): the time and how far the resident
// set rises above where it stood, which must not grow with the question's length beyond
// what its text itself takes.
void BM_RetrieveQuestionSize(benchmark::State& state) {
    Library& lib = library(2'000);
    const std::string question = question_of(state.range(0));
    RetrievalOptions options;
    options.allow_retry = true;
    double rise = 0;
    for (auto _ : state) {
        const double before = status_mb("VmRSS");
        reset_peak_rss();
        benchmark::DoNotOptimize(retrieve(question, *lib.embedder, lib.context(), options));
        rise = std::max(rise, status_mb("VmHWM") - before);
    }
    state.counters["rss_rise_mb"] = rise;
    state.counters["question_mb"] = static_cast<double>(question.size()) / (1 << 20);
}
BENCHMARK(BM_RetrieveQuestionSize)
    ->Arg(0)
    ->Arg(128 << 10)
    ->Arg(4 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

fs::path baseline_binary() {
    const char* chosen = std::getenv("LORVANE_BENCH_BASELINE");
    return chosen != nullptr && *chosen ? fs::path(chosen) : fs::path("/work/baseline/lorvane");
}

// `lorvane retrieve` as a process with a short question and with one of 120 KiB in its
// argument (Linux takes at most 128 KiB in one), this build against the baseline's, in
// alternating order: wall time and peak resident set of each. The peak comes from GNU time,
// whose own child starts small: a child forked from this process would count the
// benchmark's own pages in its peak.
void BM_RetrieveProcessArgument(benchmark::State& state) {
    Library& lib = library(2'000);
    const std::string question = question_of(state.range(0));
    const fs::path peak_file = lib.root / "peak-rss-kb";
    const std::vector<std::string> environment = {
        "PATH=/usr/bin:/bin",
        "NO_COLOR=1",
        "LORVANE_HOME=" + (lib.root / "home").string(),
        "OBSIDIAN_VAULT=" + lib.config.obsidian_vault.string(),
        "SQLITE_PATH=" + lib.config.sqlite_path.string(),
        "LANCE_PATH=" + lib.config.lance_path.string(),
        "TANTIVY_PATH=" + lib.config.tantivy_path.string(),
        "FASTEMBED_CACHE_DIR=" + lib.config.fastembed_cache_dir.string()};
    struct Figures {
        std::vector<double> ms;
        double peak_rss_mb = 0;
    };
    auto run = [&](const fs::path& binary, Figures& into) {
        const bench::ChildRun child = bench::in_child([&] {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            const std::string time_binary = "/usr/bin/time";
            std::vector<const char*> argv = {time_binary.c_str(),
                                             "-f",
                                             "%M",
                                             "-o",
                                             peak_file.c_str(),
                                             binary.c_str(),
                                             "retrieve",
                                             question.c_str(),
                                             "--json",
                                             nullptr};
            std::vector<char*> envp;
            for (const std::string& entry : environment)
                envp.push_back(const_cast<char*>(entry.c_str()));
            envp.push_back(nullptr);
            ::execve(time_binary.c_str(), const_cast<char* const*>(argv.data()), envp.data());
            std::_Exit(127);
        });
        into.ms.push_back(child.seconds * 1000);
        double kb = 0;
        std::ifstream(peak_file) >> kb;
        into.peak_rss_mb = std::max(into.peak_rss_mb, kb / 1024.0);
    };
    storage::bm25::wait_bm25_merge(std::move(lib.bm25));
    Figures ours, baseline;
    bool ours_first = true;
    for (auto _ : state) {
        if (ours_first) {
            run(lorvane_binary(), ours);
            run(baseline_binary(), baseline);
        } else {
            run(baseline_binary(), baseline);
            run(lorvane_binary(), ours);
        }
        ours_first = !ours_first;
    }
    lib.bm25 = storage::bm25::Bm25Index::open_or_create(lib.config.tantivy_path);
    state.counters["ours_median_ms"] = bench::median_of(ours.ms);
    state.counters["baseline_median_ms"] = bench::median_of(baseline.ms);
    state.counters["ours_peak_rss_mb"] = ours.peak_rss_mb;
    state.counters["baseline_peak_rss_mb"] = baseline.peak_rss_mb;
}
// One pair per size: the baseline takes minutes over the long argument.
BENCHMARK(BM_RetrieveProcessArgument)
    ->Arg(0)
    ->Arg(120 << 10)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
