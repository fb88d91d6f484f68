/*
 * Runs the built program's maintenance commands as separate processes and compares exit code,
 * stdout and stderr with reports put together here. Each test makes a Library, a temporary folder
 * with its own vault, data folder and environment, then prepares state by writing notes and
 * running commands, or by filling the database directly through the storage functions. Expected
 * text is joined from the header and report helpers, with the elapsed time masked. State stays on
 * disk between runs, so within a test the runs build on one another and their order matters.
 */
#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "domain/hash.hpp"
#include "storage/bm25/bm25_index.hpp"
#include "storage/migrations/runner.hpp"
#include "storage/sqlite/chunks.hpp"
#include "storage/sqlite/documents.hpp"
#include "storage/sqlite/query.hpp"
#include "storage/sqlite/store.hpp"
#include "storage/vectors/vector_store.hpp"
#include "support/binary_env.hpp"
#include "support/fixture_models.hpp"
#include "support/immutable.hpp"
#include "support/run_binary.hpp"
#include "support/skip.hpp"
#include "support/temp_dir.hpp"

namespace lorvane::main {
namespace {

namespace fs = std::filesystem;
using test::RunResult;

// The binary run from a fresh folder with every path set explicitly, so neither a stray
// .env nor the default ./data paths can reach the test.
struct Library {
    // Declared before vault and data because members are initialised in declaration order and both
    // paths are built from it.
    test::TempDir dir;
    fs::path vault = dir / "vault";
    fs::path data = dir / "data";
    using Env = std::map<std::string, std::string>;
    // Tests change this map between runs. run() passes it on as it stands at the call, and
    // header() reads some of its paths back, so an override affects the program and the expected
    // text alike.
    Env env;

    // Only the vault is made in advance, since ingest fails on a missing one. The data folder
    // appears when store() or the program first opens the database.
    Library() {
        fs::create_directories(vault);
        env = test::binary_env(dir.path(), vault, data, data / "models");
    }

    RunResult run(std::vector<std::string> args) const {
        return test::run_lorvane({std::move(args), env, dir.path(), {}});
    }

    // Opens the same database file as the program and brings its tables up to date. A test that
    // reads with stats or samples before any ingest must call this first, because those commands
    // do not create the tables. It always uses the data folder, whatever SQLITE_PATH says.
    storage::SqliteStore store() const {
        storage::SqliteStore s = storage::open_database(data / "rag.sqlite");
        storage::run_migrations(s);
        return s;
    }

    // Counts every entry below the vault, folders included; with flat notes that equals the number
    // of files.
    std::size_t vault_files() const {
        return static_cast<std::size_t>(std::distance(fs::recursive_directory_iterator(vault),
                                                      fs::recursive_directory_iterator()));
    }

    // Opens the database anew on each call, so it sees what the last run of the program left
    // behind.
    storage::IndexCounts counts() const { return storage::count_index_stats(store()); }

    // Short notes n00.md, n01.md, ... of one chunk each.
    void write_notes(int count) const {
        for (int i = 0; i < count; ++i) {
            test::write_file(vault / fmt::format("n{:02}.md", i),
                             fmt::format("# Note {}\n\napple banana cherry {}\n", i, i));
        }
    }

    // The notes ingested and indexed with the fixture embedding model.
    void index_notes(int count) {
        // Stays set for the rest of the test, so later index and reindex runs find the same model.
        env["FASTEMBED_CACHE_DIR"] = test::fixture_models_dir().string();
        write_notes(count);
        // A failed ASSERT leaves only this helper, not the test that called it, so later checks in
        // the test may fail as a consequence.
        ASSERT_EQ(run({"ingest"}).exit_code, 0);
        const RunResult r = run({"index"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }

    // Builds the opening lines a command prints before it does any work. The ingest header has no
    // closing blank line, because a mode or limit line may follow it; the other two end with one.
    // Any name other than ingest or index gives the reindex header.
    std::string header(std::string_view command) const {
        if (command == "ingest") {
            return fmt::format("Lorvane ingest\nvault    : {}\ndatabase : {}\n", vault.string(),
                               (data / "rag.sqlite").string());
        }
        if (command == "index") {
            return fmt::format(
                "Lorvane index\ndatabase : {}\nvectors  : {}\nBM25     : {}\nembedding: "
                "bge-small-zh-v1.5 (measured dim 512, cache {})\n\n",
                (data / "rag.sqlite").string(), (data / "lance").string(),
                (data / "tantivy").string(), env.at("FASTEMBED_CACHE_DIR"));
        }
        // Taken from env rather than from data, so the text names the folders the program was
        // actually told to delete.
        return fmt::format("Lorvane reindex\nwill delete: {}\nwill delete: {}\n\n",
                           env.at("LANCE_PATH"), env.at("TANTIVY_PATH"));
    }
};

// The run's elapsed time is the one figure that changes from run to run.
std::string without_elapsed(const std::string& out) {
    // The group keeps the separator as printed, so both layouts work: "elapsed       : 41ms"
    // becomes "elapsed       : Nms", and "elapsed 41ms" becomes "elapsed Nms".
    return std::regex_replace(out, std::regex("elapsed( +: |\\s)[0-9]+ms"), "elapsed$1Nms");
}

// Files that fail to read are in scanned but in none of the four outcomes. Five files with one
// unreadable give scanned 5 and created 4.
std::string ingest_counts(int scanned, int created, int replaced, int skipped, int archived,
                          int written, int old_versions) {
    return fmt::format(
        "scanned       : {}\n  created     : {}\n  replaced    : {}\n  skipped     : {}\n"
        "  archived    : {}\nchunks written: {}\nold versions  : {}\n",
        scanned, created, replaced, skipped, archived, written, old_versions);
}

// The closing line describes the whole library after the run, not the run itself, and chunks
// leaves out archived ones. A dry run prints no such line.
std::string ingest_library(int documents, int chunks, int pending, int indexed) {
    std::string out = fmt::format("\nlibrary: documents={} chunks={} pending={} indexed={}\n",
                                  documents, chunks, pending, indexed);
    // The note depends on pending alone, so an empty library ends right after its counts.
    if (pending > 0) {
        out += "note: chunks stay pending until they are written to vectors/BM25 by index\n";
    }
    return out;
}

// The path stands in for the note's content when hashing, so each path gets its own content hash
// without a file in the vault.
storage::DocumentFields document(std::string_view path) {
    storage::DocumentFields doc;
    doc.doc_id = domain::doc_id_for(path);
    doc.source_path = std::string(path);
    doc.source_title = std::string(path);
    doc.content_hash = domain::content_hash_for(path);
    doc.embedding_model = "bge-small-zh-v1.5";
    doc.index_version = "4";
    return doc;
}

// The chunk id depends on the document id, the index and the text alone. Calling this again with
// other tokens or no heading gives the same id, which fill() uses to name chunks it has already
// inserted.
storage::ChunkFields chunk(const std::string& doc_id, std::int64_t index, std::string text,
                           std::int64_t tokens, std::optional<std::string> heading) {
    storage::ChunkFields c;
    // The hash is taken before the text is moved into the result below; afterwards the parameter
    // can no longer be relied on.
    c.content_hash = domain::content_hash_for(text);
    c.chunk_id = domain::chunk_id_for(doc_id, static_cast<std::uint64_t>(index), c.content_hash);
    c.doc_id = doc_id;
    c.chunk_index = index;
    c.heading_path = std::move(heading);
    c.token_count = tokens;
    c.chunk_text = std::move(text);
    // Made-up offsets that only have to differ by index: chunk 0 spans 0 to 5, chunk 1 spans 10 to
    // 15. The samples report prints the start.
    c.start_char = index * 10;
    c.end_char = index * 10 + 5;
    return c;
}

// Two active notes (three chunks, one of them indexed and one in error), an archived
// note with an archived chunk, and a forgotten note.
void fill(const storage::SqliteStore& store) {
    using storage::sqlite::execute;
    // b.md goes in before a.md on purpose for the ordering check: samples must list a.md first, so
    // insertion order would not pass.
    for (const char* path : {"b.md", "a.md", "old.md", "gone.md"}) {
        storage::upsert_document(store, document(path));
    }
    const std::string a = domain::doc_id_for("a.md");
    const std::string b = domain::doc_id_for("b.md");
    const std::string old = domain::doc_id_for("old.md");
    // The line break and the heading each have their own treatment in the samples output, and the
    // next chunk covers a text too long to show in full and a missing heading.
    storage::insert_chunk(store, chunk(a, 0, "第一行\n第二行", 10, "# 标题 > 小节"));
    storage::insert_chunk(store, chunk(a, 1, std::string(80, 'x'), 30, std::nullopt));
    storage::insert_chunk(store, chunk(b, 0, "b text", 2, "# B"));
    storage::insert_chunk(store, chunk(old, 0, "old text", 7, std::nullopt));
    // The chunk and its document are archived by separate calls, and both are needed: one drives
    // the count of old versions, the other the count of archived documents.
    storage::archive_document_chunks(store, old);
    storage::archive_document(store, old);
    storage::forget_document(store, domain::doc_id_for("gone.md"));
    // Rebuilds the chunk just for its id. The token count of 0 differs from the stored 30 but has
    // no part in the id.
    const std::vector<std::string> indexed{chunk(a, 1, std::string(80, 'x'), 0, {}).chunk_id};
    storage::mark_chunks_indexed(store, indexed);
    // With this, a.md chunk 0 is the only one still pending, so each of the three states is held
    // by exactly one active chunk.
    storage::mark_chunk_error(store, chunk(b, 0, "b text", 0, {}).chunk_id, "boom");
}

// The first count covers all four documents, forgotten one included (2 + 1 + 1), while the chunk
// count leaves out the archived chunk and splits as 1 + 1 + 1.
TEST(Stats, TextReportSplitsDocumentsByLifecycle) {
    Library lib;
    fill(lib.store());
    const RunResult r = lib.run({"stats"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out,
              "documents     : 4\n"
              "chunks        : 3\n"
              "  indexed     : 1\n"
              "  pending     : 1\n"
              "  error       : 1\n"
              "index_version : 4 (pending indexing)\n"
              "  documents/active   : 2\n"
              "  documents/archived : 1\n"
              "  documents/deleted  : 1\n");
    EXPECT_EQ(r.err, "");
}

// Output that cannot be written is an I/O error with exit 1, never a silent success.
TEST(Stats, FailedWritesToStdoutFailTheCommand) {
    Library lib;
    fill(lib.store());
    // The first list spells out its type because that fixes the element type for the bare braces
    // after it. Help and version are included because they too must report a failed write, though
    // they need no database.
    for (const auto& args : {std::vector<std::string>{"stats"},
                             {"stats", "--json"},
                             {"samples"},
                             {"help"},
                             {"version"}}) {
        SCOPED_TRACE(args[0]);
        const RunResult r = test::run_lorvane_to_full_disk({args, lib.env, lib.dir.path(), {}});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(r.err.starts_with("Error: I/O error (stdout): ")) << r.err;
    }
}

TEST(Stats, JsonEnvelope) {
    Library lib;
    fill(lib.store());
    const RunResult json = lib.run({"stats", "--json"});
    ASSERT_EQ(json.exit_code, 0) << json.err;
    const nlohmann::json doc = nlohmann::json::parse(json.out);
    // Compares parsed values, so key order and spacing do not matter here; the next test pins the
    // exact bytes. One chunk pending and one in error make fully_indexed false.
    EXPECT_EQ(doc, nlohmann::json({{"chunks", 3},
                                   {"data_dir", lib.data.string()},
                                   {"documents", 4},
                                   {"error", 1},
                                   {"fully_indexed", false},
                                   {"index_version", "4"},
                                   {"indexed", 1},
                                   {"kind", "stats"},
                                   {"pending", 1},
                                   {"schema", "lorvane/cli/1"}}));
}

TEST(Stats, JsonBytesOfAnEmptyLibraryAtTheDefaultPath) {
    Library lib;
    // Resolves against the run's working folder to the file that store() creates, yet the report
    // must show data_dir as configured, "./data", not as an absolute path.
    lib.env["SQLITE_PATH"] = "./data/rag.sqlite";
    lib.store();
    const RunResult r = lib.run({"stats", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // With no chunks there is nothing left to index, so fully_indexed is true at zero.
    EXPECT_EQ(r.out, R"({
  "chunks": 0,
  "data_dir": "./data",
  "documents": 0,
  "error": 0,
  "fully_indexed": true,
  "index_version": "4",
  "indexed": 0,
  "kind": "stats",
  "pending": 0,
  "schema": "lorvane/cli/1"
}
)");
}

// Opening the database creates the file but no tables. The first round meets a missing file and
// the later ones an existing file without tables, and all must fail alike with nothing on stdout.
TEST(Stats, FreshStoreIsCreatedThenFailsOnTheMissingTables) {
    Library lib;
    for (const auto& args : {std::vector<std::string>{"stats"}, {"stats", "--json"}, {"samples"}}) {
        const RunResult r = lib.run(args);
        EXPECT_EQ(r.exit_code, 1) << args.back();
        EXPECT_EQ(r.out, "") << args.back();
        EXPECT_TRUE(r.err.starts_with("Error: Storage error: no such table: ")) << r.err;
        EXPECT_TRUE(fs::exists(lib.data / "rag.sqlite"));
    }
}

TEST(Samples, StatisticsAndRows) {
    Library lib;
    fill(lib.store());
    // The mean is (10 + 30 + 2) / 3 = 14.0 over the active chunks. The archived chunk's 7 tokens
    // stay out of it, and that chunk shows only as the one old version.
    const std::string stats =
        "active chunks = 3   平均 14.0 tokens   最小 2   最大 30   历史版本 1\n\n";
    const std::string a0 =
        "· a.md  [#0]  10 tokens  start_char=0\n  heading: # 标题 > 小节\n  第一行 ⏎ 第二行…\n";
    // The 80 characters are cut to 70. The ellipsis is no sign of a cut, since it also follows
    // short texts such as "b text".
    const std::string a1 =
        "· a.md  [#1]  30 tokens  start_char=10\n  " + std::string(70, 'x') + "…\n";
    const std::string b0 = "· b.md  [#0]  2 tokens  start_char=0\n  heading: # B\n  b text…\n";
    // The argument limits the rows but never the statistics line. A leading plus is accepted and 0
    // means no rows, while a word or a number beyond 64 bits falls back to the default, which is
    // large enough for all three rows.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"samples"}, stats + a0 + a1 + b0},
        {{"samples", "2"}, stats + a0 + a1},
        {{"samples", "+1"}, stats + a0},
        {{"samples", "0"}, stats},
        {{"samples", "many"}, stats + a0 + a1 + b0},
        {{"samples", "99999999999999999999"}, stats + a0 + a1 + b0},
    };
    for (const auto& [args, out] : cases) {
        const RunResult r = lib.run(args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, out) << args.back();
    }
}

// The mean, minimum and maximum must come out as zeros when there are no chunks to take them from.
TEST(Samples, EmptyLibrary) {
    Library lib;
    lib.store();
    const RunResult r = lib.run({"samples"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "active chunks = 0   平均 0.0 tokens   最小 0   最大 0   历史版本 0\n\n");
}

TEST(Ingest, ReportsTheRunThenTheLibrary) {
    Library lib;
    lib.write_notes(3);
    // The unusable importance value costs a warning, not the note: this file is still among the
    // four created.
    test::write_file(lib.vault / "odd.md", "---\nimportance: high\n---\n# Odd\n\ntext\n");
    // The byte 0xff never occurs in valid UTF-8, so this file fails to read while the run goes on
    // and still exits with 0.
    test::write_file(lib.vault / "z.md", "bad \xff byte");
    RunResult r = lib.run({"ingest"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Only the start and the end of the report are compared, because the wording of the read error
    // between them is not fixed here.
    const std::string first = lib.header("ingest") + "\n" + ingest_counts(5, 4, 0, 0, 0, 4, 0) +
                              "front matter  : 1 warning(s) (defaults applied; ingest continues)\n"
                              "errors        : 1\n  - z.md: not UTF-8 or read failed: ";
    EXPECT_TRUE(r.out.starts_with(first)) << r.out;
    EXPECT_TRUE(r.out.ends_with(ingest_library(4, 4, 4, 0))) << r.out;

    // An edit keeps the old chunk as history; a vanished note is archived with its chunk.
    test::write_file(lib.vault / "n00.md", "# Note 0\n\nedited\n");
    fs::remove(lib.vault / "n01.md");
    fs::remove(lib.vault / "odd.md");
    fs::remove(lib.vault / "z.md");
    r = lib.run({"ingest"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Two files remain: n00 is replaced and n02 skipped, while n01 and odd.md are archived. Old
    // versions are the previous chunk of n00 plus one chunk from each archived note, so 3. z.md
    // never entered the library, so removing it archives nothing.
    EXPECT_EQ(r.out, lib.header("ingest") + "\n" + ingest_counts(2, 0, 1, 1, 2, 1, 3) +
                         ingest_library(4, 2, 2, 0));
}

TEST(Ingest, DryRunWritesNothing) {
    Library lib;
    lib.write_notes(3);
    const RunResult r = lib.run({"ingest", "--dry-run"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The counts are those a real run would give, though nothing is stored; the checks below look
    // in the database itself.
    EXPECT_EQ(r.out, lib.header("ingest") +
                         "mode     : dry-run (report only; nothing written)\n\n" +
                         ingest_counts(3, 3, 0, 0, 0, 3, 0));
    EXPECT_EQ(lib.counts().documents, 0);
    const storage::SqliteStore store = lib.store();
    auto connection = store.acquire();
    // Not even a record of the run may be left behind.
    EXPECT_EQ(storage::sqlite::query_count(*connection, "SELECT COUNT(*) FROM ingest_runs"), 0);
}

// scanned counts the whole vault, while the limit applies to the files then handled. A limited run
// cannot tell a vanished note from one it did not reach, so it must not archive.
TEST(Ingest, LimitTakesTheFirstFilesAndArchivesNothing) {
    Library lib;
    lib.write_notes(5);
    RunResult r = lib.run({"ingest", "--limit", "3"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, lib.header("ingest") + "limit    : first 3 files\n\n" +
                         ingest_counts(5, 3, 0, 0, 0, 3, 0) + ingest_library(3, 3, 3, 0));

    fs::remove(lib.vault / "n00.md");
    r = lib.run({"ingest", "--limit", "+3"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The first three files are now n01, n02 and n03: two skipped, one created. n00 is gone from
    // the vault but stays active, so the library holds 4 documents.
    EXPECT_EQ(r.out, lib.header("ingest") + "limit    : first 3 files\n\n" +
                         ingest_counts(4, 1, 0, 2, 0, 1, 0) + ingest_library(4, 4, 4, 0));

    // A value that is no number means no limit: the rest is taken and n00 archived.
    r = lib.run({"ingest", "--limit", "three"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // n04 is created and the other three are skipped. Archived n00 still counts as a document,
    // hence 5 documents but 4 chunks.
    EXPECT_EQ(r.out, lib.header("ingest") + "\n" + ingest_counts(4, 1, 0, 3, 1, 1, 1) +
                         ingest_library(5, 4, 4, 0));
}

TEST(Ingest, EmptyVaultAndMissingVault) {
    Library lib;
    RunResult r = lib.run({"ingest"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, lib.header("ingest") + "\n" + ingest_counts(0, 0, 0, 0, 0, 0, 0) +
                         ingest_library(0, 0, 0, 0));

    lib.env["OBSIDIAN_VAULT"] = (lib.dir / "nowhere").string();
    r = lib.run({"ingest"});
    EXPECT_EQ(r.exit_code, 1);
    // The header is printed before the vault is looked at, so it appears even on failure. Only its
    // tail is compared because header() would name the original vault.
    EXPECT_TRUE(r.out.ends_with("database : " + (lib.data / "rag.sqlite").string() + "\n\n"));
    EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
}

TEST(Ingest, ListsTheFirstTenErrors) {
    Library lib;
    for (int i = 0; i < 12; ++i) {
        test::write_file(lib.vault / fmt::format("bad{:02}.md", i), "\xff");
    }
    const RunResult r = lib.run({"ingest"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The total covers all 12 failures, but the list stops after bad09. Two-digit names keep name
    // order and number order the same.
    EXPECT_NE(r.out.find("errors        : 12\n  - bad00.md: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  - bad09.md: "), std::string::npos);
    EXPECT_EQ(r.out.find("  - bad10.md: "), std::string::npos);
}

// The vector-index step's outcome below the approximate index's threshold.
std::string flat_scan(int rows) {
    if (rows == 0) {
        return "skipped (no vectors)";
    }
    return fmt::format("skipped ({} rows < threshold 65536 (IVF_PQ needs >= 256); using flat scan)",
                       rows);
}

// indexed is what this run added, rows what the indexes hold afterwards, and pending what is left
// of the three notes. Two indexed in an earlier run and one now gives (1, 3, 0).
std::string index_report(int indexed, int rows, int pending) {
    return fmt::format(
        "indexed       : {}\nfailed        : 0\nembedded      : {}\nlance rows    : {}\n"
        "bm25 docs     : {}\nvector index  : {}\nelapsed       : Nms\n\nlibrary: chunks=3 "
        "indexed={} pending={} error=0\n",
        indexed, indexed, rows, rows, flat_scan(rows), 3 - pending, pending);
}

TEST(Index, LimitsAndBatches) {
    Library lib;
    lib.env["FASTEMBED_CACHE_DIR"] = test::fixture_models_dir().string();
    lib.write_notes(3);
    ASSERT_EQ(lib.run({"ingest"}).exit_code, 0);

    // A limit of 0 indexes nothing but still reports; batch 0 runs in batches of one.
    const std::pair<std::vector<std::string>, std::string> runs[] = {
        {{"index", "--limit", "0"}, index_report(0, 0, 3)},
        {{"index", "--batch", "0", "--limit", "2"}, index_report(2, 2, 1)},
        {{"index", "--batch", "x", "--limit", "-1"}, index_report(1, 3, 0)},
        {{"index"}, index_report(0, 3, 0)},
    };
    // Each run starts where the last one stopped: 0 rows, then 2, then 3, and the last run finds
    // nothing to do. A limit of -1 takes the chunk that is left, and a batch that is no number
    // does not fail the command.
    for (const auto& [args, report] : runs) {
        const RunResult r = lib.run(args);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(without_elapsed(r.out), lib.header("index") + report) << args.back();
    }
}

TEST(Index, MissingModelEndsAfterTheHeader) {
    Library lib;
    lib.env["FASTEMBED_CACHE_DIR"] = (lib.dir / "no-models").string();
    const RunResult r = lib.run({"index"});
    EXPECT_EQ(r.exit_code, 1);
    // The embedding line needs a dimension measured from the model, so without one the output must
    // stop just before it. The expected text is the full header cut at that point.
    EXPECT_EQ(r.out, lib.header("index").substr(0, lib.header("index").find("embedding:")));
    EXPECT_TRUE(r.err.starts_with("Error: Config error: local embedding model is missing"))
        << r.err;
}

// deleted lists the settings whose folders existed, in the order of deletion; a folder that was
// absent gets no line. One chunk count serves throughout because a full rebuild indexes everything
// it reset.
std::string reindex_report(const Library& lib, int chunks,
                           const std::vector<std::string>& deleted) {
    std::string out = lib.header("reindex") + fmt::format("reset {} chunks to pending\n", chunks);
    for (const std::string& key : deleted) {
        out += "deleted " + lib.env.at(key) + "\n";
    }
    return out + fmt::format(
                     "\nindexed {} / failed 0\nlance rows {} / bm25 docs {}\nvector index: "
                     "{}\nelapsed Nms\nlibrary: chunks={} indexed={} pending=0 error=0\n",
                     chunks, chunks, chunks, flat_scan(chunks), chunks, chunks);
}

TEST(Reindex, RebuildsBothIndexes) {
    Library lib;
    lib.index_notes(3);
    // A foreign file inside a real index folder does not make reindex refuse, and its absence
    // afterwards shows the folder was removed whole rather than emptied of known files.
    test::write_file(lib.data / "lance" / "stray.bin", "left by an older run");

    RunResult r = lib.run({"reindex"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(without_elapsed(r.out), reindex_report(lib, 3, {"LANCE_PATH", "TANTIVY_PATH"}));
    EXPECT_FALSE(fs::exists(lib.data / "lance" / "stray.bin"));
    EXPECT_TRUE(storage::is_vector_database_folder(lib.data / "lance"));
    EXPECT_TRUE(storage::bm25::has_bm25_marker(lib.data / "tantivy"));

    // Neither folder present: nothing to delete, both rebuilt from the database.
    fs::remove_all(lib.data / "lance");
    fs::remove_all(lib.data / "tantivy");
    r = lib.run({"reindex"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(without_elapsed(r.out), reindex_report(lib, 3, {}));
}

TEST(Reindex, EmptyDatabaseStillRebuilds) {
    Library lib;
    lib.index_notes(0);
    const RunResult r = lib.run({"reindex"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Indexing no chunks leaves a BM25 folder but no vector folder, so only the former is reported
    // as deleted.
    EXPECT_EQ(without_elapsed(r.out), reindex_report(lib, 0, {"TANTIVY_PATH"}));
}

// What a refused reindex must leave alone: the chunks stay indexed, both indexes whole.
void expect_untouched(const Library& lib) {
    const storage::IndexCounts counts = lib.counts();
    EXPECT_EQ(counts.indexed, 3);
    EXPECT_EQ(counts.pending, 0);
    EXPECT_TRUE(storage::is_vector_database_folder(lib.data / "lance"));
    EXPECT_TRUE(storage::bm25::has_bm25_marker(lib.data / "tantivy"));
    EXPECT_EQ(lib.vault_files(), 3u);
}

TEST(Reindex, RefusesFoldersThatAreNotOurIndexes) {
    Library lib;
    lib.index_notes(3);
    const fs::path other = lib.dir / "other";
    test::write_file(other / "keep.txt", "precious");
    // Covers the vault under either setting, an unrelated folder, and a path that is a file rather
    // than a folder.
    const std::pair<const char*, fs::path> cases[] = {
        {"TANTIVY_PATH", lib.vault},
        {"LANCE_PATH", lib.vault},
        {"LANCE_PATH", other},
        {"TANTIVY_PATH", other / "keep.txt"},
    };
    for (const auto& [key, path] : cases) {
        Library::Env saved = lib.env;
        lib.env[key] = path.string();
        const RunResult r = lib.run({"reindex"});
        // Restored before the next case so that each one has a single wrong path and the other
        // setting stays valid.
        lib.env = saved;
        EXPECT_EQ(r.exit_code, 1) << key << " " << path;
        EXPECT_TRUE(r.err.starts_with("Error: Config error: refusing to delete " + path.string() +
                                      ": it does not hold an index made by lorvane"))
            << r.err;
        EXPECT_NE(r.err.find(key), std::string::npos) << r.err;
        // The refusal has to come before any chunk is reset; otherwise the database would call for
        // indexing although both indexes are intact.
        EXPECT_EQ(r.out.find("reset"), std::string::npos) << r.out;
        EXPECT_EQ(test::read_file(other / "keep.txt"), "precious");
        expect_untouched(lib);
    }
}

TEST(Reindex, RefusedWhileAnotherProcessHoldsTheWriterLock) {
    Library lib;
    lib.index_notes(3);
    {
        // Holds the writer lock until the end of this block. The reindex after the block shows
        // that the lock alone was the obstacle.
        const auto writer = storage::bm25::Bm25Index::open_or_create(lib.data / "tantivy");
        const RunResult r = lib.run({"reindex"});
        EXPECT_EQ(r.exit_code, 1);
        // Nothing beyond the header: the lock is tried before chunks are reset or folders deleted.
        EXPECT_EQ(r.out, lib.header("reindex"));
        EXPECT_TRUE(r.err.starts_with("Error: Index error: ")) << r.err;
        EXPECT_NE(r.err.find("the directory lock was still held"), std::string::npos) << r.err;
        expect_untouched(lib);
        EXPECT_EQ(storage::bm25::bm25_doc_count(*writer), 3u);
    }
    const RunResult r = lib.run({"reindex"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST(Reindex, FailedDeleteEndsTheCommandAndLeavesTheBm25FolderAlone) {
    Library lib;
    lib.index_notes(3);
    fs::path pinned;
    for (const auto& entry : fs::recursive_directory_iterator(lib.data / "lance")) {
        if (entry.is_regular_file()) {
            pinned = entry.path();
        }
    }
    // Without a file to pin, nothing would block the deletion and the test would prove nothing.
    ASSERT_FALSE(pinned.empty());
    if (!test::set_immutable(pinned, true)) {
        LORVANE_SKIP_UNLESS_CI("cannot make a file immutable here");
    }
    const RunResult r = lib.run({"reindex"});
    // Cleared before any check, since the temporary folder cannot be removed while it holds an
    // immutable file.
    test::set_immutable(pinned, false);

    EXPECT_EQ(r.exit_code, 1);
    // The reset comes before the deletion, so after this failure all chunks are pending and a
    // later run can index them again. The vector folder goes first, which is why the BM25 index is
    // still whole.
    EXPECT_EQ(r.out, lib.header("reindex") + "reset 3 chunks to pending\n");
    EXPECT_EQ(r.err, "Error: Index error: could not delete " + lib.env.at("LANCE_PATH") +
                         ": Operation not permitted (is another process using it?)\n");
    EXPECT_EQ(lib.counts().pending, 3);
    EXPECT_TRUE(storage::bm25::has_bm25_marker(lib.data / "tantivy"));
    EXPECT_EQ(storage::bm25::bm25_doc_count(
                  *storage::bm25::Bm25Index::open_read_only(lib.data / "tantivy")),
              3u);
}

}  // namespace
}  // namespace lorvane::main
