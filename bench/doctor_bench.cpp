// The doctor's span check over the ingest benchmark's vault, beside the floor it cannot
// beat: reading and decoding every note once. The goal is within 2x of that floor, with
// memory bounded by the largest note (one note is held at a time).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "bench_vault.hpp"
#include "doctor/span_check.hpp"
#include "domain/utf8.hpp"
#include "ingestion/pipeline/ingest.hpp"
#include "ingestion/vault/note_file.hpp"
#include "storage/migrations/runner.hpp"
#include "storage/sqlite/store.hpp"

namespace {

using namespace lorvane;
namespace fs = std::filesystem;

// The vault ingested once, so every note has its chunks with their spans.
struct IngestedVault {
    const bench::BenchVault& vault = bench::bench_vault();
    storage::SqliteStore store = [this] {
        storage::SqliteStore s = storage::open_database(vault.root / "doctor" / "rag.sqlite");
        storage::run_migrations(s);
        ingestion::run_ingest(s, vault.config(vault.root / "doctor" / "rag.sqlite"), {});
        return s;
    }();
};

const IngestedVault& ingested() {
    static const IngestedVault library;
    return library;
}

std::int64_t status_kb(const char* key) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(key)) {
            return std::stoll(line.substr(std::string_view(key).size()));
        }
    }
    return -1;
}

// Resets the peak resident size, so that VmHWM afterwards is the peak of what follows.
void reset_peak_rss() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

void BM_SpanCheck(benchmark::State& state) {
    const IngestedVault& library = ingested();
    std::size_t rows = 0;
    std::int64_t growth_kb = 0;
    for (auto _ : state) {
        state.PauseTiming();
        reset_peak_rss();
        const std::int64_t before = status_kb("VmRSS:");
        state.ResumeTiming();
        const doctor::SpanCheckResult result =
            doctor::check_chunk_spans(library.store, library.vault.vault());
        state.PauseTiming();
        growth_kb = std::max(growth_kb, status_kb("VmHWM:") - before);
        if (result.mismatches != 0 || result.missing != 0 || result.checked == 0) {
            state.SkipWithError("the span check found faults in a freshly ingested vault");
        }
        rows = result.rows;
        state.ResumeTiming();
    }
    std::size_t largest = 0;
    for (const std::string& note : library.vault.notes) {
        largest = std::max(largest, note.size());
    }
    state.counters["chunks"] = static_cast<double>(rows);
    state.counters["peak_rss_growth_kb"] = static_cast<double>(growth_kb);
    state.counters["largest_note_kb"] = static_cast<double>(largest) / 1024.0;
    state.SetBytesProcessed(state.iterations() * library.vault.bytes);
}
BENCHMARK(BM_SpanCheck)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ReadAndDecodeNotes(benchmark::State& state) {
    const IngestedVault& library = ingested();
    for (auto _ : state) {
        std::size_t characters = 0;
        for (const auto& entry : fs::recursive_directory_iterator(library.vault.vault())) {
            if (!entry.is_regular_file()) {
                continue;
            }
            const ingestion::FileBytes file = ingestion::read_note_bytes(entry.path());
            if (domain::utf8::is_valid(file.bytes)) {
                characters += domain::utf8::length(file.bytes);
            }
        }
        benchmark::DoNotOptimize(characters);
    }
    state.SetBytesProcessed(state.iterations() * library.vault.bytes);
}
BENCHMARK(BM_ReadAndDecodeNotes)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
