// The doctor as the user runs it: the built binary on stores that ingest and index built
// from the fixture vault with the fixture model, healthy, damaged, locked or misconfigured.
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage/bm25/bm25_index.hpp"
#include "storage/migrations/runner.hpp"
#include "storage/sqlite/chunks.hpp"
#include "storage/sqlite/query.hpp"
#include "storage/sqlite/store.hpp"
#include "storage/vectors/vector_store.hpp"
#include "support/binary_env.hpp"
#include "support/fixture_models.hpp"
#include "support/keyring.hpp"
#include "support/run_binary.hpp"
#include "support/skip.hpp"
#include "support/temp_dir.hpp"

namespace lorvane::main {
namespace {

namespace fs = std::filesystem;
using test::RunResult;
using Env = std::map<std::string, std::string>;

// A library under `root`: vault/ (the fixture vault and one note with a byte-order mark
// and CRLF line ends) and data/ (its stores), built by the binary's ingest and index.
Env library_env(const fs::path& root) {
    // The models come from the shared fixture folder rather than from root, so a copied library
    // does not need a copy of the model.
    return test::binary_env(root, root / "vault", root / "data", test::fixture_models_dir());
}

// Built once per test program and copied for each test, which may damage its copy.
const fs::path& built_library() {
    // dir is declared before built because the initialiser below fills it. As a static it lasts
    // until the program ends, so later tests can still copy from it.
    static test::TempDir dir;
    // A static local is initialised on the first call only, so the slow build runs once however
    // many tests ask for the library.
    static const bool built = [] {
        const fs::path vault = dir / "vault";
        fs::copy(fs::path(LORVANE_FIXTURES_DIR) / "vault-ingest", vault,
                 fs::copy_options::recursive);
        // The byte-order mark and the two-byte line ends shift positions in the file. A doctor run
        // over this note therefore also tests that stored chunk spans are compared with the source
        // in the same terms in which they were made.
        test::write_file(vault / "crlf.md",
                         "\xEF\xBB\xBF# CRLF 笔记\r\n\r\n第一段：苹果香蕉。\r\n\r\n## 第二节\r\n"
                         "第二段：樱桃。\r\n");
        // The order matters: index works on the chunks that ingest has stored.
        for (const char* command : {"ingest", "index"}) {
            const RunResult r =
                test::run_lorvane({{command}, library_env(dir.path()), dir.path(), {}});
            // EXPECT is used because an ASSERT contains a bare return, which does not compile in a
            // lambda that returns a value. If a command fails, the library is still handed out and
            // later tests fail as well.
            EXPECT_EQ(r.exit_code, 0) << command << r.out << r.err;
        }
        return true;
    }();
    (void)built;
    return dir.path();
}

// A private copy of the built library, with the calls needed to run the binary on it and to read
// its database. Tests may damage files or change env freely, since the shared original is not
// touched.
struct Library {
    // dir has to come first: vault and data are initialised from it in declaration order.
    test::TempDir dir;
    fs::path vault = dir / "vault";
    fs::path data = dir / "data";
    Env env;

    Library() {
        for (const char* part : {"vault", "data"}) {
            fs::copy(built_library() / part, dir / part, fs::copy_options::recursive);
        }
        // The environment is made anew for the copy. Taking over that of the build would point the
        // binary at the shared original.
        env = library_env(dir.path());
    }

    // Called without an argument it runs the doctor. An explicit run({}) passes an empty list
    // instead, which starts the binary with no command at all.
    RunResult run(std::vector<std::string> args = {"doctor"}) const {
        return test::run_lorvane({std::move(args), env, dir.path(), {}});
    }

    // Opens the database in the test process through the same storage code, and a new store on
    // each call. A test that must not hold the file while the binary runs has to let the result go
    // out of scope first.
    storage::SqliteStore store() const { return storage::open_database(data / "rag.sqlite"); }
    storage::IndexCounts counts() const { return storage::count_index_stats(store()); }

    // The fixed order makes chunk_ids()[0] name the same chunk whenever the active chunks are
    // unchanged.
    std::vector<std::string> chunk_ids() const {
        const storage::SqliteStore s = store();
        auto connection = s.acquire();
        return storage::sqlite::query_all(
            *connection, "SELECT chunk_id FROM chunks WHERE lifecycle = 'active' ORDER BY chunk_id",
            [](const storage::sqlite::Row& row) { return row.text("chunk_id"); });
    }

    // The output with this library's folder and the models folder named plainly.
    std::string shown(std::string out) const {
        // Temporary paths differ from run to run, so they are replaced before comparing: the
        // database shows as ROOT/data/rag.sqlite and the model folder as MODELS.
        for (const auto& [from, to] : {std::pair{test::fixture_models_dir().string(), "MODELS"},
                                       std::pair{dir.path().string(), "ROOT"}}) {
            // The position moves past each inserted name, so replaced text is not searched again
            // and the loop ends.
            for (std::size_t at = 0; (at = out.find(from, at)) != std::string::npos;) {
                out.replace(at, from.size(), to);
            }
        }
        return out;
    }
};

// Finds the check whose name starts with the given text and returns its line, joined with its hint
// if it has one. The first match wins, so a name that begins another name may pick the earlier
// line.
std::string line_of(const std::string& out, std::string_view name) {
    std::size_t start = 0;
    while (start < out.size()) {
        const std::size_t end = out.find('\n', start);
        const std::string line = out.substr(start, end - start);
        // A status such as "  [ OK ] " takes nine characters, so the name starts at index 9. The
        // length test comes first because substr throws when it starts past the end.
        if (line.size() > 9 && line.substr(9).starts_with(name)) {
            // With the hint line, when one follows.
            const std::size_t next = out.find('\n', end + 1);
            const std::string following = out.substr(end + 1, next - end - 1);
            // A hint is recognised by its nine spaces and the corner sign. A following line
            // without them belongs to the next check and is left out.
            return following.starts_with("         \u2514\u2500 ") ? line + "\n" + following : line;
        }
        start = end + 1;
    }
    // Returns a readable text rather than an empty string, so a failed comparison prints which
    // check was absent.
    return "(no line for " + std::string(name) + ")";
}

// Builds a line as the doctor prints it, with the name padded to 30 columns. Since nothing follows
// the detail, a shortened or empty detail makes a prefix that callers can search for.
std::string check(std::string_view status, std::string_view name, std::string_view detail) {
    return fmt::format("  [{}] {:<30} {}", status, name, detail);
}

TEST(DoctorCommand, HealthyLibraryPasses) {
    Library lib;
    const storage::IndexCounts counts = lib.counts();
    // With hardly any chunks the equal totals below would prove little, so the fixture has to
    // supply more than three.
    ASSERT_GT(counts.indexed, 3);
    const RunResult r = lib.run();
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    // Compares the complete output, so an added, missing or reordered line fails too. The chunk
    // count stands in for the indexed, vector and BM25 totals as well, because in a healthy
    // library these are equal.
    EXPECT_EQ(
        lib.shown(r.out),
        fmt::format("Lorvane doctor\n"
                    "index_version : 4\n"
                    "database      : ROOT/data/rag.sqlite\n"
                    "vault         : ROOT/vault\n"
                    "embedding     : onnxruntime / bge-small-zh-v1.5 (dim=512)\n"
                    "\n"
                    "  [ OK ] Obsidian vault is readable     ROOT/vault\n"
                    "  [ OK ] SQLite is queryable            ROOT/data/rag.sqlite\n"
                    "  [ OK ] schema complete (5 tables)     documents / chunks / ingest_runs / "
                    "sessions / messages\n"
                    "  [ OK ] embedding model is cached      MODELS\n"
                    "  [ OK ] chunk index state              documents={0} chunks={1} indexed={1} "
                    "pending=0 error=0\n"
                    "  [ OK ] document/chunk coverage        every active document produced at "
                    "least one chunk\n"
                    "  [ OK ] chunk spans match source       checked {1} chunk(s); 0 mismatch(es); "
                    "0 source file(s) missing\n"
                    "  [ OK ] vector table                   {1} vectors, matching indexed\n"
                    "  [ OK ] BM25 index                     {1} documents, matching indexed\n"
                    "  [INFO] LLM                            not configured -> asking degrades to "
                    "retrieval-only with sources\n"
                    "\n"
                    "doctor: all checks passed (1 info)\n",
                    counts.documents, counts.chunks));
    // No command at all is the doctor.
    const RunResult bare = lib.run({});
    EXPECT_EQ(bare.exit_code, 0);
    EXPECT_EQ(bare.out, r.out);
}

// Each case damages a fresh library in one way and names pieces of text the report must then
// contain. The loop also demands exit status 1 and a closing line that counts failures.
TEST(DoctorCommand, DamagedLibrariesFail) {
    const struct {
        std::string name;
        // Gets the whole Library, so a case can alter its files, its database or the environment
        // of the run.
        std::function<void(Library&)> damage;
        std::vector<std::string> lines;  // lines (with their hints) the output must hold
    } cases[] = {
        {"edited note",
         [](Library& lib) {
             // The note is rewritten without a new ingest, so the stored chunks still describe the
             // old text and their spans no longer fit.
             test::write_file(lib.vault / "crlf.md", "# CRLF 笔记\n\n完全不同的内容。\n");
         },
         {check("FAIL", "chunk spans match source", "checked ") /* prefix */,
          "run lorvane reindex with 0.1.5+ (examples: crlf.md"}},
        {"error chunk",
         [](Library& lib) { storage::mark_chunk_error(lib.store(), lib.chunk_ids()[0], "boom"); },
         {check("FAIL", "chunk index state", "documents=")}},
        {"deleted vectors",
         [](Library& lib) {
             // Two vectors are removed while the database still marks their chunks as indexed. The
             // doctor finds this by comparing the two totals, and the case needs a library with at
             // least two chunks.
             const std::vector<std::string> ids = lib.chunk_ids();
             storage::delete_chunk_vectors(storage::connect_vector_store(lib.data / "lance", 512),
                                           std::vector<std::string>(ids.begin(), ids.begin() + 2));
         },
         {check("FAIL", "vector table", fmt::format("only ")),
          "reindex to fix the missing vectors"}},
        {"corrupt BM25 database",
         [](Library& lib) {
             // The content is not an SQLite file, so opening it fails. The check that compares
             // totals cannot run without an open index and repeats the cause after "not run".
             test::write_file(lib.data / "tantivy" / "bm25.sqlite", std::string(4096, 'x'));
         },
         {check("FAIL", "BM25 open", "Index error: "),
          check("FAIL", "BM25 index", "not run: Index error: "),
          "check that no other process is using the same data folder"}},
        {"FIFO in place of a note",
         [](Library& lib) {
             // Opening a FIFO for reading normally blocks until a writer appears. The doctor must
             // notice that the path is not a regular file and count the source as missing, or this
             // run would hang.
             fs::remove(lib.vault / "crlf.md");
             ASSERT_EQ(mkfifo((lib.vault / "crlf.md").c_str(), 0600), 0);
             // The error chunk guarantees a failed check, so the shared demand for exit status 1
             // holds whatever weight a missing source has.
             storage::mark_chunk_error(lib.store(), lib.chunk_ids()[0], "boom");
         },
         {"source file(s) missing"}},
        {"wrong model",
         [](Library& lib) { lib.env["FASTEMBED_CACHE_DIR"] = (lib.dir / "no-models").string(); },
         {check("FAIL", "embedding model is cached", "ROOT/no-models") +
          "\n         \u2514\u2500 the cache directory must contain "
          "models--Xenova--bge-small-zh-v1.5"}},
        {"vault missing",
         [](Library& lib) { fs::remove_all(lib.vault); },
         {check("FAIL", "Obsidian vault is readable", "ROOT/vault") +
          "\n         \u2514\u2500 re-select the vault root in Settings"}},
        {"vault is a file",
         [](Library& lib) {
             // The folder has to be removed first, because a file cannot be written where a
             // directory stands.
             fs::remove_all(lib.vault);
             test::write_file(lib.vault, "a file");
         },
         {check("FAIL", "Obsidian vault is readable", "ROOT/vault")}},
    };
    for (const auto& c : cases) {
        // Made inside the loop so that damage does not carry over from one case to the next.
        Library lib;
        c.damage(lib);
        const RunResult r = lib.run();
        const std::string out = lib.shown(r.out);
        EXPECT_EQ(r.exit_code, 1) << c.name << "\n" << out << r.err;
        // The number of failures is left open, because one kind of damage can fail more than one
        // check.
        EXPECT_TRUE(out.ends_with(" check(s) failed\n")) << c.name << "\n" << out;
        for (const std::string& part : c.lines) {
            EXPECT_NE(out.find(part), std::string::npos) << c.name << ": " << part << "\n" << out;
        }
        // This goes by the case name, so the two vault cases must keep that prefix. Without a
        // readable vault there is no source to compare, and the span check must be left out
        // instead of reporting its notes as missing.
        if (c.name.starts_with("vault")) {
            EXPECT_EQ(out.find("chunk spans match source"), std::string::npos) << out;
        }
    }
}

// The migration failure must appear as a line of the report, with the other checks still run,
// instead of ending the program early. The inserted version lies far in the future so that it
// matches no migration the binary knows.
TEST(DoctorCommand, FailedMigrationIsALineWithAHintAndFailsTheRun) {
    const struct {
        const char* name;
        // The values follow the column list of the INSERT below: version, description, success,
        // checksum, execution time. The third one separates the cases: 0 stands for a migration
        // that did not finish, 1 for one that did but is unknown to this build.
        const char* row;  // of schema_migrations
        const char* detail;
    } cases[] = {
        {"partially applied", "(99990101000000, 'from the future', 0, x'00', 0)",
         "Migration failed: migration 99990101000000 is partially applied"},
        {"applied by a newer build", "(99990101000000, 'from the future', 1, x'00', 0)",
         "Migration failed: migration 99990101000000 was previously applied but is missing in "
         "the resolved migrations"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Library lib;
        {
            // The inner block closes the connection and the store before the binary opens the same
            // database.
            const storage::SqliteStore store = lib.store();
            auto connection = store.acquire();
            connection->exec(
                fmt::format("INSERT INTO schema_migrations (version, description, "
                            "success, checksum, execution_time) VALUES {}",
                            c.row));
        }
        const RunResult r = lib.run();
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        const std::string out = lib.shown(r.out);
        const std::string line = line_of(out, "migrations");
        // The start and the end are checked separately: the first fixes status and detail, the
        // second the hint that line_of has appended.
        EXPECT_TRUE(line.starts_with(check("FAIL", "migrations", c.detail))) << out;
        EXPECT_TRUE(
            line.ends_with("\n         \u2514\u2500 the database was migrated by a newer "
                           "lorvane or changed by hand: open it with that version, or "
                           "move it aside and run ingest to build a new one"))
            << out;
        // Fixes the position too: the migration line comes first, directly after the header and
        // its blank line. The empty detail turns check into a prefix.
        EXPECT_NE(out.find("embedding     : onnxruntime / bge-small-zh-v1.5 (dim=512)\n\n" +
                           check("FAIL", "migrations", "")),
                  std::string::npos)
            << out;
        // Every check still ran and passed; the migration alone fails the run.
        EXPECT_NE(out.find(check("INFO", "LLM", "not configured")), std::string::npos) << out;
        EXPECT_TRUE(out.ends_with("\ndoctor: 1 check(s) failed\n")) << out;
    }
}

// A vector manifest that still parses but lists fewer fragments than were written is a
// damaged table, not an empty or a smaller one: the doctor fails it with the reindex hint,
// `stats` does not call the library fully indexed, and retrieval warns in both reports.
TEST(DoctorCommand, VectorTableWithFragmentsDroppedIsNeverReadAsComplete) {
    const struct {
        const char* name;
        // Changes the parsed manifest in memory. It is written back as valid JSON, so the damage
        // cannot be noticed as a parse error.
        std::function<void(nlohmann::json&)> damage;
    } cases[] = {
        {"fragment list emptied",
         [](nlohmann::json& m) { m["fragments"] = nlohmann::json::array(); }},
        {"first fragment dropped",
         [](nlohmann::json& m) { m["fragments"].erase(m["fragments"].begin()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Library lib;
        const auto manifest_path = lib.data / "lance" / "chunks.table" / "manifest.json";
        {
            // A second fragment, so that dropping the first leaves rows behind.
            auto store = storage::connect_vector_store(lib.data / "lance", 512);
            // The id "extra" belongs to no chunk in the database, and its 512 values match the
            // dimension the table is opened with. A separate write is what adds the second
            // fragment.
            storage::write_chunk_vectors(
                store, std::vector<std::string>{"extra"},
                std::vector<std::vector<float>>{std::vector<float>(512, 0.1f)});
            nlohmann::json manifest = nlohmann::json::parse(test::read_file(manifest_path));
            // Erasing the first entry of a shorter list would leave nothing, and both cases would
            // test the same thing.
            ASSERT_GE(manifest["fragments"].size(), 2u);
            c.damage(manifest);
            test::write_file(manifest_path, manifest.dump());
        }
        // The database is not damaged, so this is still the full number of indexed chunks. Both
        // totals are read from the stores rather than written down, so the expected messages
        // follow the fixture.
        const std::int64_t indexed = lib.counts().indexed;
        const std::uint64_t rows =
            storage::count_vector_rows(storage::connect_vector_store(lib.data / "lance", 512));
        // The extra vector adds a row of its own, so the dropped fragment must have held more than
        // that for the table to end up short. If it did not, the messages expected below would not
        // be due.
        ASSERT_LT(rows, static_cast<std::uint64_t>(indexed));

        const RunResult doctor = lib.run();
        EXPECT_EQ(doctor.exit_code, 1) << doctor.out;
        EXPECT_EQ(
            line_of(doctor.out, "vector table"),
            check("FAIL", "vector table",
                  fmt::format("only {} vectors but {} chunks are marked indexed", rows, indexed)) +
                "\n         \u2514\u2500 reindex to fix the missing vectors")
            << doctor.out;

        // stats is a report and not a test of health: it exits with 0 and mentions the missing
        // vectors beside the index version.
        const RunResult stats = lib.run({"stats"});
        EXPECT_EQ(stats.exit_code, 0) << stats.err;
        EXPECT_NE(stats.out.find("index_version : 4 (vectors missing: run reindex)\n"),
                  std::string::npos)
            << stats.out;
        const RunResult stats_json = lib.run({"stats", "--json"});
        // The JSON form carries the same finding as a flag, so scripts need not read the text.
        EXPECT_EQ(nlohmann::json::parse(stats_json.out)["fully_indexed"], false) << stats_json.out;

        const std::string warning = fmt::format(
            "the vector table holds only {} vectors but {} chunks are marked indexed; run reindex",
            rows, indexed);
        // Retrieval goes on with the vectors that are left and exits with 0, so the warning is the
        // sign that results may be incomplete.
        const RunResult retrieve = lib.run({"retrieve", "苹果"});
        EXPECT_EQ(retrieve.exit_code, 0) << retrieve.err;
        EXPECT_NE(retrieve.out.find("\nwarning : " + warning + "\n"), std::string::npos)
            << retrieve.out;
        const RunResult retrieve_json = lib.run({"retrieve", "苹果", "--json"});
        // Comparing with a list of one element also rules out further warnings.
        EXPECT_EQ(nlohmann::json::parse(retrieve_json.out)["warnings"],
                  nlohmann::json::array({warning}))
            << retrieve_json.out;
    }
}

TEST(DoctorCommand, EditedNotesAreNamedUpToThree) {
    Library lib;
    std::vector<std::string> notes;
    // Rewrites the regular files of the vault in place, so there are more mismatching notes than
    // the report may name.
    for (const auto& entry : fs::recursive_directory_iterator(lib.vault)) {
        if (entry.is_regular_file()) {
            test::write_file(entry.path(), "rewritten after indexing\n");
        }
    }
    const RunResult r = lib.run();
    EXPECT_EQ(r.exit_code, 1);
    const std::string line = line_of(r.out, "chunk spans match source");
    const std::size_t examples = line.find("(examples: ");
    ASSERT_NE(examples, std::string::npos) << line;
    // Cut at the start of the examples so that commas earlier in the line are not counted. Two
    // commas separate three names.
    const std::string list = line.substr(examples);
    EXPECT_EQ(std::count(list.begin(), list.end(), ','), 2) << line;
}

TEST(DoctorCommand, SymlinkedVaultPasses) {
    Library lib;
    // The configured vault path stays the same but is now a link to the moved folder. Both the
    // readability check and the lookup of source files have to follow it.
    fs::rename(lib.vault, lib.dir / "real-vault");
    fs::create_directory_symlink(lib.dir / "real-vault", lib.vault);
    const RunResult r = lib.run();
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_TRUE(r.out.ends_with("doctor: all checks passed (1 info)\n")) << r.out;
}

TEST(DoctorCommand, HeldBm25WriterFailsTheRun) {
    Library lib;
    // The open index keeps the writer lock for as long as held lives, so the doctor, as another
    // process, cannot open it.
    std::shared_ptr<storage::bm25::Bm25Index> held =
        storage::bm25::Bm25Index::open_or_create(lib.data / "tantivy");
    const RunResult r = lib.run();
    // The index is given up only after the run has ended. Releasing it earlier would let the
    // doctor succeed.
    storage::bm25::wait_bm25_merge(std::move(held));
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_NE(r.out.find(check("FAIL", "BM25 open", "Index error: ")), std::string::npos) << r.out;
    EXPECT_NE(line_of(r.out, "BM25 index").find("not run: Index error: "), std::string::npos)
        << r.out;
    // The same error shows on two lines of the report, yet the total is one.
    EXPECT_TRUE(r.out.ends_with("doctor: 1 check(s) failed\n")) << r.out;
}

TEST(DoctorCommand, ExclusivelyLockedDatabaseFailsTheRun) {
    Library lib;
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((lib.data / "rag.sqlite").c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    // With a write-ahead log, BEGIN EXCLUSIVE alone still lets other connections read, so the
    // exclusive locking mode is needed to shut them out. The UPDATE sets a column to its own
    // value, which makes it a real write without changing the data.
    ASSERT_EQ(sqlite3_exec(db,
                           "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; "
                           "UPDATE documents SET updated_at = updated_at;",
                           nullptr, nullptr, &error),
              SQLITE_OK)
        << (error ? error : "");
    const RunResult r = lib.run();
    // The lock is held until the binary has finished, then dropped before the results are judged.
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    // The failure comes before the checks, so the report on stdout must not claim success, and the
    // cause goes to stderr.
    EXPECT_EQ(r.out.find("all checks passed"), std::string::npos) << r.out;
    // The write-ahead log cannot be set up under another connection's exclusive lock.
    EXPECT_TRUE(r.err.starts_with("Error: could not open the database\n\nCaused by:\n")) << r.err;
    EXPECT_NE(r.err.find("database is locked"), std::string::npos) << r.err;
}

TEST(DoctorCommand, UnreadableStoredKeyFails) {
    if (!test::keyring_tools_present()) {
        LORVANE_SKIP_UNLESS_CI("gnome-keyring, secret-tool or dbus-run-session is not installed");
    }
    Library lib;
    // onboarding_done must be true, as unfinished settings are ignored. The base URL and model
    // make the LLM count as configured, so its key is looked up. The vault path here does not
    // exist in the library; the environment names the real one and takes precedence, or the vault
    // check would fail too.
    test::write_file(lib.dir / "home" / "config.json",
                     R"({"onboarding_done": true, "vault_path": "/elsewhere",
                         "llm_base_url": "http://127.0.0.1:9", "llm_model": "m"})");
    // The stored key contains a tab, a control character. The run takes place inside a keyring
    // session prepared with that entry.
    const RunResult r = test::run_in_keyring({{"lorvane:llm_api_key", "ab\tcd"}}, LORVANE_BINARY,
                                             {"doctor"}, lib.env);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(line_of(r.out, "LLM credential")
                  .find("[FAIL] LLM credential                 could not read the API key"),
              std::string::npos)
        << r.out;
    // The name is padded to 30 columns, so this search does not match the "LLM credential" line.
    // It makes sure that an unreadable key is not passed off as an LLM that was never configured.
    EXPECT_EQ(r.out.find(check("INFO", "LLM", "")), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with("doctor: 1 check(s) failed\n")) << r.out;
}

}  // namespace
}  // namespace lorvane::main
