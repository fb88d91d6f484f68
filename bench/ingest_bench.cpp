#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_vault.hpp"
#include "config_store/app_config.hpp"
#include "domain/hash.hpp"
#include "ingestion/chunker/chunker.hpp"
#include "ingestion/frontmatter/front_matter.hpp"
#include "ingestion/pipeline/ingest.hpp"
#include "storage/migrations/runner.hpp"
#include "storage/sqlite/store.hpp"

namespace {

using namespace lorvane;
namespace fs = std::filesystem;

using bench::bench_vault;
using bench::BenchVault;
constexpr int kNotes = bench::kVaultNotes;

storage::SqliteStore fresh_store(const fs::path& path) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
        fs::remove(path.string() + suffix);
    }
    storage::SqliteStore store = storage::open_database(path);
    storage::run_migrations(store);
    return store;
}

void BM_IngestFirstRun(benchmark::State& state) {
    const BenchVault& vault = bench_vault();
    const fs::path sqlite = vault.root / "first" / "rag.sqlite";
    const config_store::AppConfig config = vault.config(sqlite);
    for (auto _ : state) {
        state.PauseTiming();
        storage::SqliteStore store = fresh_store(sqlite);
        state.ResumeTiming();
        const auto stats = ingestion::run_ingest(store, config, {});
        benchmark::DoNotOptimize(stats.chunks_written);
        state.PauseTiming();
        storage::close_database(store);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kNotes);
    state.SetBytesProcessed(state.iterations() * vault.bytes);
}
BENCHMARK(BM_IngestFirstRun)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_IngestUnchangedRerun(benchmark::State& state) {
    const BenchVault& vault = bench_vault();
    const fs::path sqlite = vault.root / "rerun" / "rag.sqlite";
    const config_store::AppConfig config = vault.config(sqlite);
    storage::SqliteStore store = fresh_store(sqlite);
    ingestion::run_ingest(store, config, {});
    for (auto _ : state) {
        const auto stats = ingestion::run_ingest(store, config, {});
        if (stats.documents_skipped != kNotes) {
            state.SkipWithError("the re-run did not skip every note");
        }
    }
    state.SetItemsProcessed(state.iterations() * kNotes);
    storage::close_database(store);
}
BENCHMARK(BM_IngestUnchangedRerun)->Unit(benchmark::kMillisecond)->Iterations(5);

// The shares of a first run that do not touch SQLite: hashing the bytes, and parsing and
// chunking the text.
void BM_HashNotes(benchmark::State& state) {
    const BenchVault& vault = bench_vault();
    for (auto _ : state) {
        for (const std::string& note : vault.notes) {
            benchmark::DoNotOptimize(domain::content_hash_for(note));
        }
    }
    state.SetItemsProcessed(state.iterations() * kNotes);
    state.SetBytesProcessed(state.iterations() * vault.bytes);
}
BENCHMARK(BM_HashNotes)->Unit(benchmark::kMillisecond);

void BM_ChunkNotes(benchmark::State& state) {
    const BenchVault& vault = bench_vault();
    const ingestion::ChunkSettings settings;
    for (auto _ : state) {
        for (const std::string& note : vault.notes) {
            const ingestion::FrontMatter front = ingestion::parse_front_matter(note);
            benchmark::DoNotOptimize(ingestion::chunk_markdown(front.body, settings));
        }
    }
    state.SetItemsProcessed(state.iterations() * kNotes);
    state.SetBytesProcessed(state.iterations() * vault.bytes);
}
BENCHMARK(BM_ChunkNotes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
