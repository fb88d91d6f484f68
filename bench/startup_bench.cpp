// Whole processes as a user starts them, on a generated vault of 2,000 notes ingested and
// indexed once with the fixture embedding model (or LORVANE_BENCH_MODELS): the wall time
// and the CPU time (user and system, all threads) of `version`, `stats` and `search`. The binary is
// LORVANE_BENCH_BINARY (default: the build's own); LORVANE_BENCH_BASELINE names a second
// one, run in alternation in the same run, so that the two compare under the same load.
// In process, on the same library: the name lookup of retrieval for a question.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_dirs.hpp"
#include "child_process.hpp"
#include "config_store/app_config.hpp"
#include "ingestion/indexer/indexer.hpp"
#include "ingestion/pipeline/ingest.hpp"
#include "note_generator.hpp"
#include "paired_timing.hpp"
#include "providers/embedding/onnx_embedder.hpp"
#include "retrieval/name_match.hpp"
#include "storage/migrations/runner.hpp"

namespace {

using namespace lorvane;
namespace fs = std::filesystem;

constexpr int kNotes = 2'000;

using bench::make_temp_dir;
using bench::models_dir;

struct Library {
    fs::path root = make_temp_dir("lorvane-startup-bench");
    config_store::AppConfig config = config_store::default_config();

    Library() {
        config.obsidian_vault = root / "vault";
        config.sqlite_path = root / "data" / "rag.sqlite";
        config.lance_path = root / "data" / "lance";
        config.tantivy_path = root / "data" / "tantivy";
        config.fastembed_cache_dir = models_dir(root);
        bench::write_generated_vault(config.obsidian_vault, kNotes, 40);
        auto embedder = providers::open_embedder(config);
        storage::SqliteStore store = storage::open_database(config.sqlite_path);
        storage::run_migrations(store);
        ingestion::run_ingest(store, config, {});
        auto vectors = storage::connect_vector_store(config.lance_path, embedder->dim());
        auto bm25 = storage::bm25::Bm25Index::open_or_create(config.tantivy_path);
        ingestion::index_pending_chunks({store, *embedder, vectors, *bm25}, config, {});
        storage::bm25::wait_bm25_merge(std::move(bm25));
    }
    ~Library() { fs::remove_all(root); }

    std::vector<std::string> environment() const {
        return {"PATH=/usr/bin:/bin",
                "NO_COLOR=1",
                "LORVANE_HOME=" + (root / "home").string(),
                "OBSIDIAN_VAULT=" + config.obsidian_vault.string(),
                "SQLITE_PATH=" + config.sqlite_path.string(),
                "LANCE_PATH=" + config.lance_path.string(),
                "TANTIVY_PATH=" + config.tantivy_path.string(),
                "FASTEMBED_CACHE_DIR=" + config.fastembed_cache_dir.string()};
    }
};

Library& library() {
    static Library lib;
    return lib;
}

fs::path binary(bool baseline) {
    const char* chosen = std::getenv(baseline ? "LORVANE_BENCH_BASELINE" : "LORVANE_BENCH_BINARY");
    if (chosen != nullptr && *chosen)
        return chosen;
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "lorvane";
}

// Runs the binary with its output to /dev/null; its wall time and its CPU time.
bench::ProcessRun run(const fs::path& program, const std::vector<std::string>& args) {
    return bench::run_process(program, args, library().environment());
}

void process(benchmark::State& state, const std::vector<std::string>& args) {
    const bool baseline = state.range(0) != 0;
    if (baseline && std::getenv("LORVANE_BENCH_BASELINE") == nullptr) {
        state.SkipWithError("LORVANE_BENCH_BASELINE is not set");
        return;
    }
    library();
    double cpu = 0;
    double wall = 0;
    for (auto _ : state) {
        const bench::ProcessRun u = run(binary(baseline), args);
        state.SetIterationTime(u.wall);
        cpu += u.cpu;
        wall += u.wall;
    }
    state.counters["cpu_per_wall"] = cpu / wall;
    state.counters["cpu_ms"] = benchmark::Counter(cpu * 1e3 / double(state.iterations()));
}

void BM_VersionProcess(benchmark::State& state) {
    process(state, {"version"});
}
void BM_StatsProcess(benchmark::State& state) {
    process(state, {"stats"});
}
void BM_SearchProcess(benchmark::State& state) {
    process(state, {"search", "项目 的 知识 笔记 检索 vector index"});
}

// Argument 1 is the baseline binary; both run in one repetition, one after the other.
void against_baseline(benchmark::internal::Benchmark* b) {
    b->ArgName("baseline")
        ->Arg(0)
        ->Arg(1)
        ->UseManualTime()
        ->Iterations(10)
        ->Repetitions(3)
        ->Unit(benchmark::kMillisecond);
}
// The same two binaries in alternation within each iteration, so that the machine's load
// falls on both alike: medians and their ratio (ours over the baseline) as counters.
void paired(benchmark::State& state, const std::vector<std::string>& args) {
    if (std::getenv("LORVANE_BENCH_BASELINE") == nullptr) {
        state.SkipWithError("LORVANE_BENCH_BASELINE is not set");
        return;
    }
    library();
    bench::time_paired(
        state, "ours", [&] { run(binary(false), args); }, "baseline",
        [&] { run(binary(true), args); });
}
void BM_VersionPaired(benchmark::State& state) {
    paired(state, {"version"});
}
void BM_SearchPaired(benchmark::State& state) {
    paired(state, {"search", "项目 的 知识 笔记 检索 vector index"});
}
BENCHMARK(BM_VersionPaired)->Iterations(40)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchPaired)->Iterations(30)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_VersionProcess)->Apply(against_baseline);
BENCHMARK(BM_StatsProcess)->Apply(against_baseline);
BENCHMARK(BM_SearchProcess)->Apply(against_baseline);

void BM_NameLookup(benchmark::State& state) {
    const Library& lib = library();
    storage::SqliteStore store = storage::open_database(lib.config.sqlite_path);
    const auto terms =
        retrieval::query_terms("项目 的 知识 笔记 检索 怎么 做 vector index note-12");
    std::size_t rows = 0;
    for (auto _ : state) {
        rows = retrieval::find_named_notes(store, terms).size();
    }
    state.counters["rows"] = static_cast<double>(rows);
    storage::close_database(store);
}
BENCHMARK(BM_NameLookup)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
