#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "domain/utf8.hpp"
#include "ingestion/chunker/chunker.hpp"
#include "ingestion/chunker/token_estimate.hpp"
#include "ingestion/frontmatter/front_matter.hpp"

namespace {

using namespace lorvane;
using namespace lorvane::ingestion;

// Mixed Chinese and English notes of 2 to 20 KB, the same on every run.
class NoteGenerator {
  public:
    std::string note() {
        const std::size_t target = pick(2'000, 20'000);
        std::string text = "---\ntags: [work, 项目]\nimportance: 4\nstage: digest\n---\n";
        text.append("# ").append(words(3)).append("\n\n");
        while (text.size() < target) {
            switch (pick(0, 9)) {
                case 0:
                    text.append("## ").append(chinese(pick(4, 10), false)).append("\n\n");
                    break;
                case 1:
                    text.append("- ")
                        .append(words(5))
                        .append("\n- ")
                        .append(chinese(12, true))
                        .append("\n\n");
                    break;
                case 2:
                    text += "```\n# comment\nlet x = 1;\n```\n\n";
                    break;
                case 3:  // a long paragraph that needs sentence cuts
                    for (int i = 0; i < 30; ++i) {
                        text.append(chinese(pick(10, 30), true))
                            .append(words(pick(3, 12)))
                            .append(". ");
                    }
                    text += "\n\n";
                    break;
                default:
                    text.append(chinese(pick(20, 80), true))
                        .append(" ")
                        .append(words(pick(5, 25)))
                        .append(".\n\n");
            }
        }
        return text;
    }

  private:
    std::size_t pick(std::size_t lo, std::size_t hi) {
        return std::uniform_int_distribution<std::size_t>(lo, hi)(rng_);
    }

    std::string chinese(std::size_t n, bool stop) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) {
            utf8::append(out, static_cast<char32_t>(0x4E00 + pick(0, 2000)));
            if (stop && i + 1 < n && pick(0, 15) == 0) {
                out += "，";
            }
        }
        if (stop) {
            out += "。";
        }
        return out;
    }

    std::string words(std::size_t n) {
        static const char* const kWords[] = {"index", "vault", "retrieval", "note",   "chunk",
                                             "the",   "of",    "search",    "answer", "model"};
        std::string out;
        for (std::size_t i = 0; i < n; ++i) {
            if (i > 0) {
                out += ' ';
            }
            out += kWords[pick(0, 9)];
        }
        return out;
    }

    std::mt19937_64 rng_{20240501};
};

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
    state.SetBytesProcessed(state.iterations() * corpus_bytes());
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(notes().size()));
}
BENCHMARK(BM_FrontMatterAndChunks)->Unit(benchmark::kMillisecond);

void BM_EstimateTokens(benchmark::State& state) {
    for (auto _ : state) {
        for (const std::string& note : notes()) {
            benchmark::DoNotOptimize(estimate_tokens(note));
        }
    }
    state.SetBytesProcessed(state.iterations() * corpus_bytes());
}
BENCHMARK(BM_EstimateTokens)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
