/*
 * Measures chunking, front matter parsing plus chunking, and token estimation over one shared
 * corpus of 500 generated notes. Each benchmark iteration is a pass over the whole corpus, so the
 * reported times are per 500 notes, while the byte and item rates are scaled back from the corpus
 * totals.
 */
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "domain/token_estimate.hpp"
#include "ingestion/chunker/chunker.hpp"
#include "ingestion/frontmatter/front_matter.hpp"
#include "note_generator.hpp"

namespace {

using namespace lorvane;
using namespace lorvane::ingestion;
using lorvane::bench::NoteGenerator;

// The corpus is built on the first call and kept for the rest of the process, so all the
// benchmarks read identical notes and their rates can be compared.
const std::vector<std::string>& notes() {
    static const std::vector<std::string> corpus = [] {
        NoteGenerator generator;
        std::vector<std::string> out;
        for (int i = 0; i < 500; ++i) {
            out.push_back(generator.note());
        }
        return out;
    }();
    return corpus;
}

std::int64_t corpus_bytes() {
    std::int64_t bytes = 0;
    for (const std::string& note : notes()) {
        bytes += static_cast<std::int64_t>(note.size());
    }
    return bytes;
}

void BM_ChunkMarkdown(benchmark::State& state) {
    const ChunkSettings settings;
    for (auto _ : state) {
        for (const std::string& note : notes()) {
            benchmark::DoNotOptimize(chunk_markdown(note, settings));
        }
    }
    // One iteration handles every note once, so both totals are iterations times the corpus: 3
    // iterations count 1,500 notes.
    state.SetBytesProcessed(state.iterations() * corpus_bytes());
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(notes().size()));
}
BENCHMARK(BM_ChunkMarkdown)->Unit(benchmark::kMillisecond);

// The ingest share per note: front matter, then the chunks of its body.
void BM_FrontMatterAndChunks(benchmark::State& state) {
    const ChunkSettings settings;
    for (auto _ : state) {
        for (const std::string& note : notes()) {
            const FrontMatter fm = parse_front_matter(note);
            benchmark::DoNotOptimize(chunk_markdown(fm.body, settings));
        }
    }
    // Counts the full notes, front matter included, although only the body reaches the chunker;
    // the rate is therefore per byte of note read.
    state.SetBytesProcessed(state.iterations() * corpus_bytes());
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(notes().size()));
}
BENCHMARK(BM_FrontMatterAndChunks)->Unit(benchmark::kMillisecond);

void BM_EstimateTokens(benchmark::State& state) {
    for (auto _ : state) {
        for (const std::string& note : notes()) {
            benchmark::DoNotOptimize(domain::estimate_tokens(note));
        }
    }
    // Sets bytes only, so this benchmark reports no notes-per-second figure.
    state.SetBytesProcessed(state.iterations() * corpus_bytes());
}
BENCHMARK(BM_EstimateTokens)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
