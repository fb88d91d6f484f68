// Indexing as the library grows: the indexer should hold one batch, so its peak memory and
// its rate per chunk should not depend on how many chunks the stores already hold. Each
// library is built in one child process and indexed in another, so every figure is that
// child's own peak resident set and wall time. Beside them, `index` after one changed note
// on a library above the approximate index's threshold.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_dirs.hpp"
#include "child_process.hpp"
#include "config_store/app_config.hpp"
#include "domain/hash.hpp"
#include "ingestion/indexer/indexer.hpp"
#include "note_generator.hpp"
#include "providers/embedding/embedding_provider.hpp"
#include "storage/bm25/bm25_index.hpp"
#include "storage/migrations/runner.hpp"
#include "storage/sqlite/note_writes.hpp"
#include "storage/sqlite/store.hpp"
#include "storage/vectors/vector_store.hpp"

namespace {

using namespace lorvane;
using bench::ChildRun;
using bench::in_child;
namespace fs = std::filesystem;

constexpr std::size_t kDim = 512;
constexpr std::size_t kChunksPerNote = 10;

// Vectors from a hash of the text: the model's cost would hide the stores' own.
class HashEmbedder final : public providers::EmbeddingProvider {
  public:
    const std::string& model_name() const override { return name_; }
    std::size_t dim() const override { return kDim; }
    std::vector<providers::Embedding> embed(std::span<const std::string> texts) const override {
        std::vector<providers::Embedding> out;
        for (const std::string& text : texts) {
            std::uint64_t state = std::hash<std::string>{}(text) | 1;
            providers::Embedding v(kDim);
            for (float& x : v) {
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                x = static_cast<float>(state % 2001) / 1000.0f - 1.0f;
            }
            out.push_back(std::move(v));
        }
        return out;
    }

  private:
    std::string name_ = "hash";
};

struct Library {
    fs::path root;
    config_store::AppConfig config = config_store::default_config();

    explicit Library(std::size_t chunks) {
        std::string pattern = (fs::temp_directory_path() / "lorvane-index-bench-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
        config.sqlite_path = root / "rag.sqlite";
        config.lance_path = root / "lance";
        config.tantivy_path = root / "tantivy";
        // The approximate index is built once over the whole table at the end of a run, not
        // per batch; it is left out so that the figures show the per-batch costs.
        config.vector_index_min_rows = std::numeric_limits<std::uint64_t>::max();
        in_child([&] { write_notes(chunks); });
    }
    ~Library() { fs::remove_all(root); }

    // Notes of ten chunks of about 300 characters each, all pending.
    void write_notes(std::size_t chunks) const {
        const storage::SqliteStore store = storage::open_database(config.sqlite_path);
        storage::run_migrations(store);
        bench::NoteGenerator generator;
        const std::string text = generator.note();
        for (std::size_t n = 0; n * kChunksPerNote < chunks; ++n) {
            write_note(store, text, n, "");
        }
        storage::close_database(store);
    }

    // Note `n` with the chunk texts that `edit` begins, replacing its earlier version.
    static void write_note(const storage::SqliteStore& store, const std::string& text,
                           std::size_t n, const std::string& edit) {
        storage::DocumentFields doc;
        doc.source_path = "notes/note-" + std::to_string(n) + ".md";
        doc.doc_id = domain::doc_id_for(doc.source_path);
        doc.source_title = "note " + std::to_string(n);
        doc.content_hash = domain::content_hash_for(edit + doc.source_path);
        doc.embedding_model = "hash";
        doc.index_version = "bench";
        std::vector<storage::ChunkFields> rows;
        for (std::size_t i = 0; i < kChunksPerNote; ++i) {
            storage::ChunkFields chunk;
            chunk.doc_id = doc.doc_id;
            chunk.chunk_index = static_cast<std::int64_t>(i);
            chunk.chunk_text = edit + std::to_string(n) + " " + std::to_string(i) + " " +
                               text.substr((n * 7 + i * 300) % (text.size() - 900), 900);
            chunk.content_hash = domain::content_hash_for(chunk.chunk_text);
            chunk.chunk_id = domain::chunk_id_for(doc.doc_id, i, chunk.content_hash);
            chunk.token_count = 200;
            rows.push_back(std::move(chunk));
        }
        storage::write_document_with_chunks(store, doc, rows, true);
    }

    // One note saved again with other text: its new chunks are pending.
    void change_note(std::size_t n) const {
        in_child([&] {
            const storage::SqliteStore store = storage::open_database(config.sqlite_path);
            write_note(store, bench::NoteGenerator().note(), n, "edited ");
            storage::close_database(store);
        });
    }

    ChildRun index() const {
        return in_child([&] {
            const storage::SqliteStore store = storage::open_database(config.sqlite_path);
            const HashEmbedder embedder;
            const storage::VectorStore vectors =
                storage::connect_vector_store(config.lance_path, kDim);
            auto bm25 = storage::bm25::Bm25Index::open_or_create(config.tantivy_path);
            ingestion::index_pending_chunks({store, embedder, vectors, *bm25}, config, {});
            storage::bm25::wait_bm25_merge(std::move(bm25));
            storage::close_database(store);
        });
    }
};

// Peak memory of indexing a library ten times larger; the goal is at most 1.5 times.
void BM_IndexPeakRss(benchmark::State& state) {
    for (auto _ : state) {
        const ChildRun small = Library(3'000).index();
        const ChildRun large = Library(30'000).index();
        state.counters["rss_3k_MB"] = small.peak_rss_mb;
        state.counters["rss_30k_MB"] = large.peak_rss_mb;
        state.counters["ratio"] = large.peak_rss_mb / small.peak_rss_mb;
    }
}

// Chunks indexed per second into a library of 100,000 against 10,000; the goal is within
// 1.5 times.
void BM_IndexRate(benchmark::State& state) {
    for (auto _ : state) {
        const ChildRun small = Library(10'000).index();
        const ChildRun large = Library(100'000).index();
        state.counters["rate_10k_per_s"] = 10'000 / small.seconds;
        state.counters["rate_100k_per_s"] = 100'000 / large.seconds;
        state.counters["slowdown"] = (10'000 / small.seconds) / (100'000 / large.seconds);
        state.counters["rss_100k_MB"] = large.peak_rss_mb;
    }
}

// `index` after one note of a library above the approximate index's threshold was saved
// again: its chunks are embedded and written and the index is built again over the table.
void BM_IndexOneChangedNote(benchmark::State& state) {
    for (auto _ : state) {
        Library library(70'000);
        library.config.vector_index_min_rows = config_store::default_config().vector_index_min_rows;
        const ChildRun first = library.index();
        library.change_note(0);
        const ChildRun changed = library.index();
        state.SetIterationTime(changed.seconds);
        state.counters["first_index_s"] = first.seconds;
        state.counters["changed_note_s"] = changed.seconds;
        state.counters["rss_MB"] = changed.peak_rss_mb;
        double load[1] = {0};
        state.counters["load"] = ::getloadavg(load, 1) == 1 ? load[0] : -1;
    }
}

// `ingest` then `index` on a fresh data folder over the same 2,000-note vault; the
// figures are those of `index`.
bench::ProcessRun first_index(const fs::path& program, const fs::path& vault,
                              const fs::path& models) {
    const fs::path data = bench::make_temp_dir("lorvane-index-process");
    const std::vector<std::string> env{"PATH=/usr/bin:/bin",
                                       "NO_COLOR=1",
                                       "LORVANE_HOME=" + (data / "home").string(),
                                       "OBSIDIAN_VAULT=" + vault.string(),
                                       "SQLITE_PATH=" + (data / "rag.sqlite").string(),
                                       "LANCE_PATH=" + (data / "lance").string(),
                                       "TANTIVY_PATH=" + (data / "tantivy").string(),
                                       "FASTEMBED_CACHE_DIR=" + models.string()};
    bench::run_process(program, {"ingest"}, env);
    const bench::ProcessRun indexed = bench::run_process(program, {"index"}, env);
    fs::remove_all(data);
    return indexed;
}

void BM_IndexProcessAgainstBaseline(benchmark::State& state) {
    const char* baseline = std::getenv("LORVANE_BENCH_BASELINE");
    if (baseline == nullptr || *baseline == '\0') {
        state.SkipWithError("LORVANE_BENCH_BASELINE is not set");
        return;
    }
    const fs::path root = bench::make_temp_dir("lorvane-index-vault");
    const fs::path models = bench::models_dir(root);
    const auto notes = static_cast<int>(state.range(0));
    bench::write_generated_vault(root / "vault", notes, 40);
    const fs::path own = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "lorvane";
    bool own_first = true;
    for (auto _ : state) {
        bench::ProcessRun now;
        bench::ProcessRun before;
        if (own_first) {
            now = first_index(own, root / "vault", models);
            before = first_index(baseline, root / "vault", models);
        } else {
            before = first_index(baseline, root / "vault", models);
            now = first_index(own, root / "vault", models);
        }
        own_first = !own_first;
        state.SetIterationTime(now.wall);
        state.counters["wall_s"] = now.wall;
        state.counters["baseline_wall_s"] = before.wall;
        state.counters["wall_ratio"] = now.wall / before.wall;
        state.counters["cpu_s"] = now.cpu;
        state.counters["baseline_cpu_s"] = before.cpu;
        state.counters["rss_MB"] = now.peak_rss_mb;
        state.counters["baseline_rss_MB"] = before.peak_rss_mb;
        double load[1] = {0};
        state.counters["load"] = ::getloadavg(load, 1) == 1 ? load[0] : -1;
    }
    fs::remove_all(root);
}

}  // namespace

// The 2,000-note vault holds about 22,000 chunks; fewer notes keep a paired run short.
BENCHMARK(BM_IndexProcessAgainstBaseline)
    ->ArgName("notes")
    ->Arg(200)
    ->Arg(2'000)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseManualTime();
BENCHMARK(BM_IndexOneChangedNote)->Unit(benchmark::kSecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_IndexPeakRss)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_IndexRate)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK_MAIN();
