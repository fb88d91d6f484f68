// The status counts on a library of 100,000 chunks of about 4 KB each, as `stats` and the MCP
// tool `index_status` report them, against a second binary (LORVANE_BENCH_BASELINE) in the
// same run: each on its own copy of the library, the baseline's copy as its own migrations
// leave it (without the counts' index), the two taking turns. `stats` is a whole process;
// `index_status` is one call to a stdio server that already answered one.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_dirs.hpp"
#include "child_process.hpp"
#include "domain/hash.hpp"
#include "mcp_clients.hpp"
#include "note_generator.hpp"
#include "paired_timing.hpp"
#include "storage/migrations/runner.hpp"
#include "storage/sqlite/note_writes.hpp"
#include "storage/sqlite/store.hpp"

namespace {

using namespace lorvane;
namespace fs = std::filesystem;

// Times two builds of the program as they report index counts over equal data. The Library
// constructor writes one database, copies the whole folder for the baseline and drops one index
// from that copy; library() does this once and both benchmarks share the result. A Side pairs a
// program with its data folder and supplies the environment that points the program there. Each
// benchmark first exercises both sides untimed, then hands one callable per side to
// bench::time_paired and records the machine's load.
constexpr std::size_t kNotes = 10'000;
constexpr std::size_t kChunksPerNote = 10;
// With 10,000 notes of 10 chunks this makes about 400 MB of chunk text, and the baseline's copy
// doubles the disk space needed.
constexpr std::size_t kChunkBytes = 4'000;

const std::string kIndexStatus =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"index_status",)"
    R"("arguments":{}}})";

void write_library(const fs::path& database) {
    const storage::SqliteStore store = storage::open_database(database);
    storage::run_migrations(store);
    std::string text = bench::NoteGenerator().note();
    // Doubling to at least 8,000 bytes leaves room for a full slice at varying offsets: a note of
    // 3,000 bytes grows to 6,000, then 12,000. The note must not be empty, or it would never grow.
    while (text.size() < 2 * kChunkBytes)
        text += text;
    for (std::size_t n = 0; n < kNotes; ++n) {
        storage::DocumentFields doc;
        doc.source_path = "notes/note-" + std::to_string(n) + ".md";
        doc.doc_id = domain::doc_id_for(doc.source_path);
        doc.source_title = "note " + std::to_string(n);
        doc.content_hash = domain::content_hash_for(doc.source_path);
        doc.embedding_model = "bge-small-zh-v1.5";
        doc.index_version = "4";
        std::vector<storage::ChunkFields> rows;
        for (std::size_t i = 0; i < kChunksPerNote; ++i) {
            storage::ChunkFields chunk;
            chunk.doc_id = doc.doc_id;
            chunk.chunk_index = static_cast<std::int64_t>(i);
            // The offset stays below size minus 4,000, so substr returns a full 4,000 bytes. With
            // a text of 12,000 bytes, note 12 and chunk 3 start at (84 + 900) % 8,000 = 984.
            // Offsets can repeat between chunks; the two numbers in front keep the texts distinct.
            chunk.chunk_text =
                std::to_string(n) + " " + std::to_string(i) + " " +
                text.substr((n * 7 + i * 300) % (text.size() - kChunkBytes), kChunkBytes);
            chunk.content_hash = domain::content_hash_for(chunk.chunk_text);
            // Takes the content hash as input, so it follows the line that sets it.
            chunk.chunk_id = domain::chunk_id_for(doc.doc_id, i, chunk.content_hash);
            chunk.token_count = 900;
            rows.push_back(std::move(chunk));
        }
        storage::write_document_with_chunks(store, doc, rows, true);
    }
    // All but the last note's chunks indexed, as after an index run that one edit followed.
    // The connection goes back to the pool before the store is closed.
    store.acquire()->exec("UPDATE chunks SET index_status = 'indexed' WHERE doc_id <> '" +
                          domain::doc_id_for("notes/note-" + std::to_string(kNotes - 1) + ".md") +
                          "'");
    // Closing here also matters to the caller, which copies the database file right afterwards.
    storage::close_database(store);
}

// Goes up two levels from the running benchmark: build/bench/status_bench leads to build/lorvane.
fs::path own_binary() {
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "lorvane";
}

struct Side {
    fs::path program;
    fs::path root;

    // The complete environment for a process of this side. Data paths lie under its own root, so
    // the two programs never open each other's database; only the model folder is shared.
    std::map<std::string, std::string> env(const fs::path& models) const {
        return {{"PATH", "/usr/bin:/bin"},
                {"NO_COLOR", "1"},
                {"LORVANE_HOME", (root / "home").string()},
                {"OBSIDIAN_VAULT", (root / "vault").string()},
                {"SQLITE_PATH", (root / "data" / "rag.sqlite").string()},
                {"LANCE_PATH", (root / "data" / "lance").string()},
                {"TANTIVY_PATH", (root / "data" / "tantivy").string()},
                {"FASTEMBED_CACHE_DIR", models.string()}};
    }
};

struct Library {
    // Declared first because the initialisers of models and current read it.
    fs::path root = bench::make_temp_dir("lorvane-status-bench");
    fs::path models = bench::models_dir(root);
    Side current{own_binary(), root / "current"};
    Side baseline;

    Library() {
        const char* chosen = std::getenv("LORVANE_BENCH_BASELINE");
        // An empty variable counts as unset: without a second program there is nothing to compare.
        if (chosen == nullptr || *chosen == 0)
            throw std::runtime_error("LORVANE_BENCH_BASELINE is not set");
        baseline = {chosen, root / "baseline"};
        fs::create_directories(current.root / "vault");
        fs::create_directories(current.root / "data");
        bench::in_child([&] { write_library(current.root / "data" / "rag.sqlite"); });
        // The copy comes after the write, so both sides hold the same rows, and before the index
        // is dropped, so the current side keeps it.
        fs::copy(current.root, baseline.root, fs::copy_options::recursive);
        bench::in_child([&] {
            const storage::SqliteStore store =
                storage::open_database(baseline.root / "data" / "rag.sqlite");
            store.acquire()->exec("DROP INDEX idx_chunks_lifecycle_status");
            storage::close_database(store);
        });
    }
    ~Library() { fs::remove_all(root); }
};

Library& library() {
    static Library lib;
    return lib;
}

// Runs the command with its output to /dev/null.
void run(const Side& side, const std::vector<std::string>& args) {
    // All strings are in place before the pointers are taken. Taking them while the vector still
    // grows would leave some dangling, since a reallocation moves short strings together with
    // their characters.
    std::vector<std::string> env_text;
    for (const auto& [key, value] : side.env(library().models))
        env_text.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_text{side.program.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text)
        argv.push_back(a.data());
    // execve finds the end of both arrays by their null pointer.
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only stdout is redirected; error messages from the program still reach the terminal.
        std::FILE* null = std::freopen("/dev/null", "w", stdout);
        (void)null;
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A signal, a non-zero exit and the 127 of a failed execve all throw, so a broken run is not
    // timed as a quick one.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(side.program.string() + " failed");
}

void load_counter(benchmark::State& state) {
    double load[1] = {0};
    // getloadavg returns the number of samples it filled in; -1 marks a load that could not be
    // read.
    state.counters["load"] = ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

void BM_StatsAgainstBaseline(benchmark::State& state) {
    Library& lib = library();
    // One untimed run per side keeps the costs of a first start out of the comparison and shows
    // early whether both programs work.
    run(lib.current, {"stats"});
    run(lib.baseline, {"stats"});
    bench::time_paired(
        state, "current", [&] { run(lib.current, {"stats"}); }, "baseline",
        [&] { run(lib.baseline, {"stats"}); });
    load_counter(state);
}
BENCHMARK(BM_StatsAgainstBaseline)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_IndexStatusAgainstBaseline(benchmark::State& state) {
    Library& lib = library();
    // Both servers are started before the timing and live until the function returns, so process
    // start-up is not part of a measured call.
    bench::StdioMcpChild current(lib.current.program, {"mcp"}, lib.current.env(lib.models),
                                 lib.root / "current.err");
    bench::StdioMcpChild baseline(lib.baseline.program, {"mcp"}, lib.baseline.env(lib.models),
                                  lib.root / "baseline.err");
    for (auto* server : {&current, &baseline}) {
        // A tool failure arrives inside an ordinary reply, so the text is searched for the flag;
        // otherwise error replies would be timed as answers.
        if (server->call(kIndexStatus).find("\"isError\":true") != std::string::npos)
            throw std::runtime_error("index_status failed");
    }
    bench::time_paired(
        state, "current", [&] { benchmark::DoNotOptimize(current.call(kIndexStatus)); }, "baseline",
        [&] { benchmark::DoNotOptimize(baseline.call(kIndexStatus)); });
    load_counter(state);
}
BENCHMARK(BM_IndexStatusAgainstBaseline)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
