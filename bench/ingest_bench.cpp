/*
 * Times indexing of a generated note vault: a first run into an empty database, the WAL such a run
 * leaves, a re-run over unchanged notes, and the hashing and chunking steps on their own. The
 * benchmarks share one vault per note count, built on first use and kept until exit, with the note
 * texts also held in memory. The ingest benchmarks put their databases in separate subfolders
 * beside the notes and start from deleted files and new migrations. Setup and cleanup inside the
 * timed loops run with the timer paused.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_dirs.hpp"
#include "config_store/app_config.hpp"
#include "domain/hash.hpp"
#include "ingestion/chunker/chunker.hpp"
#include "ingestion/frontmatter/front_matter.hpp"
#include "ingestion/pipeline/ingest.hpp"
#include "note_generator.hpp"
#include "storage/migrations/runner.hpp"
#include "storage/sqlite/store.hpp"

namespace {

using namespace lorvane;
namespace fs = std::filesystem;

// A generated vault of `notes` notes in 40 folders, written once per size and removed at exit.
struct IngestVault {
    // Holds the `vault` folder and, beside it, the benchmarks' database folders, so removing it at
    // exit clears both.
    fs::path root;
    std::vector<std::string> notes;
    std::int64_t bytes = 0;

    // The notes are read back from disk after writing, so the hashing and chunking loops can run
    // from memory, and `bytes` is the sum of the sizes really written. Directory iteration has no
    // fixed order, so `notes[i]` need not be the note numbered i.
    explicit IngestVault(int count) : root(bench::make_temp_dir("lorvane-ingest-bench")) {
        bench::write_generated_vault(vault(), count, 40);
        for (const auto& entry : fs::recursive_directory_iterator(vault())) {
            if (entry.is_regular_file()) {
                std::ifstream in(entry.path(), std::ios::binary);
                notes.emplace_back(std::istreambuf_iterator<char>(in),
                                   std::istreambuf_iterator<char>());
                bytes += static_cast<std::int64_t>(notes.back().size());
            }
        }
    }
    ~IngestVault() { fs::remove_all(root); }
    IngestVault(const IngestVault&) = delete;
    IngestVault& operator=(const IngestVault&) = delete;

    fs::path vault() const { return root / "vault"; }

    config_store::AppConfig config(const fs::path& sqlite) const {
        config_store::AppConfig config = config_store::default_config();
        config.obsidian_vault = vault();
        config.sqlite_path = sqlite;
        return config;
    }
};

// operator[] leaves a null slot for a new count, and the slot is filled only once the vault is
// complete, so a constructor that throws leaves it null and the next call tries again. The static
// map destroys the vaults at exit, which is what removes their folders.
const IngestVault& ingest_vault(int notes) {
    static std::map<int, std::unique_ptr<IngestVault>> vaults;
    auto& vault = vaults[notes];
    if (!vault) {
        vault = std::make_unique<IngestVault>(notes);
    }
    return *vault;
}

storage::SqliteStore fresh_store(const fs::path& path) {
    // SQLite keeps its log and shared memory in files next to the database, so all three must go,
    // or the old log would sit beside a new database. Removing a file that does not exist is no
    // error, which covers the first call. An earlier store on this path has to be closed before
    // this runs.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        fs::remove(path.string() + suffix);
    }
    storage::SqliteStore store = storage::open_database(path);
    storage::run_migrations(store);
    return store;
}

// Bytes this process has passed to write(2) so far: the WAL frames and the checkpoints'
// copies into the database file.
std::int64_t bytes_written() {
    // The file holds "name: value" pairs, so reading a word and a number in turn walks it line by
    // line. If it cannot be opened the loop never starts and the result is 0. The count covers the
    // whole process, so callers take the difference around a run.
    std::ifstream io("/proc/self/io");
    std::string key;
    std::int64_t value = 0;
    while (io >> key >> value) {
        if (key == "wchar:") {
            return value;
        }
    }
    return 0;
}

void BM_IngestFirstRun(benchmark::State& state) {
    const int notes = static_cast<int>(state.range(0));
    const IngestVault& vault = ingest_vault(notes);
    const fs::path sqlite = vault.root / "first" / "rag.sqlite";
    const config_store::AppConfig config = vault.config(sqlite);
    std::int64_t written = 0;
    for (auto _ : state) {
        state.PauseTiming();
        storage::SqliteStore store = fresh_store(sqlite);
        const std::int64_t before = bytes_written();
        state.ResumeTiming();
        const auto stats = ingestion::run_ingest(store, config, {});
        benchmark::DoNotOptimize(stats.chunks_written);
        state.PauseTiming();
        // Read before the store is closed, so whatever closing writes is left out of the sum.
        written += bytes_written() - before;
        storage::close_database(store);
        state.ResumeTiming();
    }
    // The sum over the iterations becomes a mean per run: 150,000,000 bytes over 3 iterations is
    // reported as 50 MB. The database size below is that of the last iteration alone, since each
    // one starts from a new file.
    state.counters["written_MB"] = static_cast<double>(written) / 1e6 / state.iterations();
    state.counters["db_MB"] = static_cast<double>(fs::file_size(sqlite)) / 1e6;
    state.SetItemsProcessed(state.iterations() * notes);
    state.SetBytesProcessed(state.iterations() * vault.bytes);
}
BENCHMARK(BM_IngestFirstRun)->Arg(2'000)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(3);

// The WAL a first run writes, with checkpoints off so that the file keeps every frame.
void BM_IngestFirstRunWal(benchmark::State& state) {
    const int notes = static_cast<int>(state.range(0));
    const IngestVault& vault = ingest_vault(notes);
    const fs::path sqlite = vault.root / "wal" / "rag.sqlite";
    const config_store::AppConfig config = vault.config(sqlite);
    double wal_mb = 0;
    for (auto _ : state) {
        state.PauseTiming();
        storage::SqliteStore store = fresh_store(sqlite);
        // The truncating checkpoint empties the log of the frames the migrations left, so its
        // later size counts the ingest alone. The autocheckpoint setting belongs to one connection
        // and not to the database, which is why the number of open connections is checked after
        // the run.
        store.acquire()->exec("PRAGMA wal_checkpoint(TRUNCATE); PRAGMA wal_autocheckpoint = 0");
        state.ResumeTiming();
        const auto stats = ingestion::run_ingest(store, config, {});
        state.PauseTiming();
        if (store.pool_stats().open != 1) {
            state.SkipWithError("a second connection may have checkpointed the WAL");
        }
        // Measured while the store is still open, because SQLite checkpoints and deletes the log
        // when the last connection closes.
        wal_mb = static_cast<double>(fs::file_size(sqlite.string() + "-wal")) / 1e6;
        benchmark::DoNotOptimize(stats.chunks_written);
        storage::close_database(store);
        state.ResumeTiming();
    }
    state.counters["wal_MB"] = wal_mb;
}
BENCHMARK(BM_IngestFirstRunWal)->Arg(2'000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_IngestUnchangedRerun(benchmark::State& state) {
    const int notes = static_cast<int>(state.range(0));
    const IngestVault& vault = ingest_vault(notes);
    const fs::path sqlite = vault.root / "rerun" / "rag.sqlite";
    const config_store::AppConfig config = vault.config(sqlite);
    storage::SqliteStore store = fresh_store(sqlite);
    // This untimed run fills the database, so the timed runs find every note already stored.
    ingestion::run_ingest(store, config, {});
    for (auto _ : state) {
        const auto stats = ingestion::run_ingest(store, config, {});
        // A run that indexed even one note again would time different work, so the count of
        // skipped documents must equal the number of notes exactly.
        if (stats.documents_skipped != static_cast<std::uint64_t>(notes)) {
            state.SkipWithError("the re-run did not skip every note");
        }
    }
    state.SetItemsProcessed(state.iterations() * notes);
    storage::close_database(store);
}
BENCHMARK(BM_IngestUnchangedRerun)
    ->Arg(2'000)
    ->Arg(10'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// The shares of a first run that do not touch SQLite: hashing the bytes, and parsing and
// chunking the text.
void BM_HashNotes(benchmark::State& state) {
    const IngestVault& vault = ingest_vault(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        for (const std::string& note : vault.notes) {
            benchmark::DoNotOptimize(domain::content_hash_for(note));
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(vault.notes.size()));
    state.SetBytesProcessed(state.iterations() * vault.bytes);
}
BENCHMARK(BM_HashNotes)->Arg(2'000)->Unit(benchmark::kMillisecond);

void BM_ChunkNotes(benchmark::State& state) {
    const IngestVault& vault = ingest_vault(static_cast<int>(state.range(0)));
    const ingestion::ChunkSettings settings;
    for (auto _ : state) {
        for (const std::string& note : vault.notes) {
            // The front matter is split off inside the loop, so the time covers both steps and the
            // chunker sees the body alone. The byte rate still counts the whole note, header
            // included.
            const ingestion::FrontMatter front = ingestion::parse_front_matter(note);
            benchmark::DoNotOptimize(ingestion::chunk_markdown(front.body, settings));
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(vault.notes.size()));
    state.SetBytesProcessed(state.iterations() * vault.bytes);
}
BENCHMARK(BM_ChunkNotes)->Arg(2'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
