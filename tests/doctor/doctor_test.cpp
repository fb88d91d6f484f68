/*
 * Builds a temporary database and vault for a test, runs the doctor on them and compares checks,
 * often flattened to one status|detail|hint string. Library owns the folder, store and config; add
 * and add_note leave chunks pending, index marks chosen ids, and run then produces the report.
 * Derived opens a vector table and a BM25 index beside that database, so their counts can be set
 * against the chunks marked indexed. The line formatting and the span check are also called
 * directly, without going through the full report.
 */
#include <sys/stat.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "doctor/doctor.hpp"
#include "doctor/span_check.hpp"
#include "domain/hash.hpp"
#include "domain/utf8.hpp"
#include "report/doctor_report.hpp"
#include "storage/migrations/runner.hpp"
#include "storage/sqlite/chunks.hpp"
#include "storage/sqlite/documents.hpp"
#include "storage/sqlite/query.hpp"
#include "support/indexed_library.hpp"
#include "support/temp_dir.hpp"

namespace lorvane::doctor {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Derived opens its vector store with this dimension and writes vectors of four literal floats, so
// the two have to change together.
constexpr std::size_t kDim = 4;

// A migrated store with a vault beside it; chunks are written with the spans given.
struct Library {
    // Declared first because the initializers below build their paths from it. Members are
    // destroyed in reverse order, so the store is gone before the folder is.
    test::TempDir dir;
    fs::path vault = dir / "vault";
    // Migrating inside the initializer means the tables exist as soon as a Library does, and tests
    // can insert rows at once.
    storage::SqliteStore store = [this] {
        storage::SqliteStore s = storage::open_database(dir / "data" / "rag.sqlite");
        storage::run_migrations(s);
        return s;
    }();
    // Library never creates the models folder, so the embedding model check fails unless a test
    // fills it. Tests may change this config after construction, since run passes the current one.
    config_store::AppConfig config = [this] {
        config_store::AppConfig c = config_store::default_config();
        c.obsidian_vault = vault;
        c.fastembed_cache_dir = dir / "models";
        return c;
    }();

    Library() { fs::create_directories(vault); }

    // A half-open range in characters, not bytes. An absent start or end is how a test gets a
    // chunk row without that position.
    struct Span {
        std::string text;
        std::optional<std::int64_t> start;
        std::optional<std::int64_t> end;
    };

    // The document and its chunks, all pending; returns the chunk ids.
    Strings add(std::string_view path, const std::vector<Span>& spans) const {
        // The chunks below carry a doc_id derived from this same path, so the document row goes in
        // before them.
        storage::upsert_document(store, test::note_document(path));
        const std::string doc_id = domain::doc_id_for(path);
        Strings ids;
        for (std::size_t i = 0; i < spans.size(); ++i) {
            storage::ChunkFields c;
            // Adding the position keeps the content hashes apart when texts repeat: a hundred
            // chunks of "t" hash "t0" to "t99".
            c.content_hash = domain::content_hash_for(spans[i].text + std::to_string(i));
            c.chunk_id = domain::chunk_id_for(doc_id, i, c.content_hash);
            c.doc_id = doc_id;
            c.chunk_index = static_cast<std::int64_t>(i);
            c.chunk_text = spans[i].text;
            c.start_char = spans[i].start;
            c.end_char = spans[i].end;
            storage::insert_chunk(store, c);
            ids.push_back(c.chunk_id);
        }
        return ids;
    }

    // A note on disk and one chunk per piece of it, spans counted in characters.
    Strings add_note(std::string_view path, const std::string& content,
                     const Strings& pieces) const {
        // Pieces must follow one another from the start of the content, because each span begins
        // where the last one ended: "ab" and "c" get 0..2 and 2..3. The content may run on past
        // the last piece. An absolute path replaces the vault in the join, so it is written where
        // it says.
        test::write_file(vault / path, content);
        std::vector<Span> spans;
        std::int64_t at = 0;
        for (const std::string& piece : pieces) {
            const auto length = static_cast<std::int64_t>(domain::utf8::length(piece));
            spans.push_back({piece, at, at + length});
            at += length;
        }
        return add(path, spans);
    }

    // Chunks not passed here stay pending. The vector and BM25 checks compare their counts with
    // the number marked this way.
    void index(const Strings& ids) const { storage::mark_chunks_indexed(store, ids); }

    // The second and third members of DoctorStores each pair an optional open store with the error
    // text of a failed open; leaving both empty stands for a store that does not exist yet.
    DoctorReport run(DoctorStores stores) const { return run_doctor(config, stores); }
    DoctorReport run() const { return run({store, {}, {}}); }
};

// The pointer leads into the report's own vector and dies with it. A temporary report works inside
// one expression, as in shown(find(lib.run(), ...)); to use the check in a later statement, keep
// the report in a variable. Returns null when no check has the name.
const DoctorCheck* find(const DoctorReport& report, std::string_view name) {
    for (const DoctorCheck& check : report.checks) {
        if (check.name == name) {
            return &check;
        }
    }
    return nullptr;
}

// Keeps the report's order, so comparing the result also pins the sequence in which checks are
// listed.
Strings names(const DoctorReport& report) {
    Strings out;
    for (const DoctorCheck& check : report.checks) {
        out.push_back(check.name);
    }
    return out;
}

// Accepts the null that find may return, so a missing check shows up as a readable mismatch
// instead of a crash. The status word is four characters wide, which is why passing checks begin
// with " OK |". The hint part, with its bar, appears only when a hint is set.
std::string shown(const DoctorCheck* check) {
    if (check == nullptr) {
        return "(absent)";
    }
    std::string out = fmt::format("{}|{}", status_word(check->status), check->detail);
    if (check->hint) {
        out += "|" + *check->hint;
    }
    return out;
}

TEST(DoctorLines, FormatsOfCheckHintAndSummary) {
    // Names are padded to 30 characters and followed by a space: 19 characters here leave 12
    // spaces. A name of exactly 30 keeps the single space, and one of 34 is not cut but pushes its
    // detail to the right.
    EXPECT_EQ(report::doctor_check_line(CheckStatus::Ok, "SQLite is queryable", "/x"),
              "  [ OK ] SQLite is queryable            /x\n");
    EXPECT_EQ(report::doctor_check_line(CheckStatus::Info, std::string(30, 'n'), "d"),
              "  [INFO] " + std::string(30, 'n') + " d\n");
    EXPECT_EQ(report::doctor_check_line(CheckStatus::Fail, std::string(34, 'n'), "d"),
              "  [FAIL] " + std::string(34, 'n') + " d\n");

    DoctorReport r;
    // The hint goes on a second line, indented 9 columns so that it starts under the name. A check
    // with an empty detail still keeps its padding, and one without a hint gets no second line.
    push_check(r.checks, "a", CheckStatus::Fail, "detail", "do this");
    push_check(r.checks, "b", CheckStatus::Info, "");
    std::ostringstream out;
    report::print_doctor_checks(out, r);
    EXPECT_EQ(out.str(), "  [FAIL] a" + std::string(30, ' ') + "detail\n" +
                             "         \u2514\u2500 do this\n  [INFO] b" + std::string(30, ' ') +
                             "\n");

    // Note paths reach details and hints; a name with a line break or an escape sequence
    // stays on its line and never reaches the terminal raw.
    DoctorReport named;
    push_check(named.checks, "c", CheckStatus::Info, "1 document(s) produced no chunks: a\nb.md",
               "examples: x\x1b[2J.md");
    std::ostringstream escaped;
    report::print_doctor_checks(escaped, named);
    EXPECT_EQ(escaped.str(), "  [INFO] c" + std::string(30, ' ') +
                                 "1 document(s) produced no chunks: a\\nb.md\n"
                                 "         \u2514\u2500 examples: x\\x1b[2J.md\n");

    // The arguments are the failed count, then the info count. The info count is printed when
    // nothing failed and dropped otherwise, so the 1 in the second call leaves no trace.
    std::ostringstream summary;
    report::print_doctor_summary(summary, 0, 1);
    report::print_doctor_summary(summary, 2, 1);
    EXPECT_EQ(summary.str(), "doctor: all checks passed (1 info)\ndoctor: 2 check(s) failed\n");
}

TEST(Doctor, EmptyLibraryRunsEveryCheckButTheSpans) {
    Library lib;
    const DoctorReport r = lib.run();
    // Two checks are left out because they have no chunks to look at: the spans and the pending
    // chunks.
    EXPECT_EQ(names(r), (Strings{"Obsidian vault is readable", "SQLite is queryable",
                                 "schema complete (5 tables)", "embedding model is cached",
                                 "chunk index state", "document/chunk coverage", "vector table",
                                 "BM25 index", "LLM"}));
    EXPECT_EQ(shown(find(r, "chunk index state")),
              " OK |documents=0 chunks=0 indexed=0 pending=0 error=0");
    EXPECT_EQ(shown(find(r, "embedding model is cached")),
              "FAIL|" + lib.config.fastembed_cache_dir.string() +
                  "|the cache directory must contain models--Xenova--bge-small-zh-v1.5");
    EXPECT_EQ(shown(find(r, "vector table")),
              "INFO|not created yet|created automatically on the first ingest");
    EXPECT_EQ(shown(find(r, "LLM")),
              "INFO|not configured -> asking degrades to retrieval-only with sources");
    // The one failure is the model cache, which the fixture leaves missing. The vector table and
    // the LLM are two of the three infos.
    EXPECT_EQ(r.failed, 1u);
    EXPECT_EQ(r.info, 3u);
}

// The note is added first because the span check is listed only when there are chunks; its
// presence then shows that the vault was accepted.
TEST(Doctor, VaultMustBeAFolderAndALinkToOneCounts) {
    Library lib;
    lib.add_note("a.md", "text", {"text"});
    const fs::path real = lib.dir / "real";
    // The configured path stays the same but now names a link. The detail has to show that path,
    // not the folder behind it.
    fs::rename(lib.vault, real);
    fs::create_directory_symlink(real, lib.vault);
    EXPECT_EQ(shown(find(lib.run(), "Obsidian vault is readable")), " OK |" + lib.vault.string());
    EXPECT_NE(find(lib.run(), "chunk spans match source"), nullptr);

    for (bool as_file : {false, true}) {
        // In the first round this removes the link itself, not its target, and leaves the path
        // missing. In the second there is nothing to remove, and a regular file takes the place.
        fs::remove(lib.vault);
        if (as_file) {
            test::write_file(lib.vault, "not a folder");
        }
        const DoctorReport r = lib.run();
        EXPECT_EQ(shown(find(r, "Obsidian vault is readable")),
                  "FAIL|" + lib.vault.string() + "|re-select the vault root in Settings");
        EXPECT_EQ(find(r, "chunk spans match source"), nullptr);
    }
}

TEST(Doctor, MissingTablesAreNamed) {
    Library lib;
    {
        // The inner block gives the connection back before the checks run on the same store.
        auto connection = lib.store.acquire();
        connection->exec("DROP TABLE messages; DROP TABLE ingest_runs;");
    }
    // The tables are dropped in the other order, so the list is not simply the order of removal.
    EXPECT_EQ(shown(find(lib.run(), "schema complete (5 tables)")),
              "FAIL|missing tables: ingest_runs, messages|run a migration (the app does this on "
              "startup)");
}

TEST(Doctor, PendingErrorAndCoverage) {
    Library lib;
    const Strings ids = lib.add("a.md", {{"a", 0, 1},
                                         {"b", 1, 2},
                                         {"c", 2, 3},
                                         {"d", 3, 4},
                                         {"e", 4, 5},
                                         {"f", 5, 6},
                                         {"g", 6, 7}});
    // Two of seven chunks are indexed, leaving 5 pending. Pending chunks alone do not fail the
    // index state; they get an informational check of their own.
    lib.index({ids[0], ids[1]});
    DoctorReport r = lib.run();
    EXPECT_EQ(shown(find(r, "chunk index state")),
              " OK |documents=1 chunks=7 indexed=2 pending=5 error=0");
    EXPECT_EQ(shown(find(r, "pending chunks")),
              "INFO|5 chunk(s) not indexed yet|click Update library once");

    // Both chunks were pending, so the counts move from 5 pending and 0 errors to 3 and 2, with
    // indexed still at 2.
    storage::mark_chunk_error(lib.store, ids[2], "boom");
    storage::mark_chunk_error(lib.store, ids[3], "boom");
    r = lib.run();
    EXPECT_EQ(shown(find(r, "chunk index state")),
              "FAIL|documents=1 chunks=7 indexed=2 pending=3 error=2|check the errors first, "
              "then reindex");
    // Three chunks are still pending, but with errors present the advice to update the library
    // gives way to the advice to look at the errors.
    EXPECT_EQ(find(r, "pending chunks"), nullptr);

    // Inserted from 7 down to 1, so the ascending names in the detail cannot come from insertion
    // order. Five of the seven are named before the ellipsis, and a.md is not counted because it
    // has chunks.
    for (int i = 7; i >= 1; --i) {
        storage::upsert_document(lib.store, test::note_document(fmt::format("empty{}.md", i)));
    }
    EXPECT_EQ(shown(find(lib.run(), "document/chunk coverage")),
              "INFO|7 document(s) produced no chunks: empty1.md, empty2.md, empty3.md, "
              "empty4.md, empty5.md \u2026|these notes are empty (or title-only after cleaning). "
              "Asking about them returns no evidence with no visible cause; add the body text "
              "and click Update library again.");
}

TEST(DoctorSpans, NotesReadAsIngestionReadsThem) {
    Library lib;
    // A byte-order mark is one character and CRLF line ends stay.
    lib.add_note("bom.md", "\xEF\xBB\xBF# 标题\r\n正文一\r\n",
                 {"\xEF\xBB\xBF# 标题\r\n", "正文一\r\n"});
    // The slash in the path puts the note in a subfolder of the vault.
    lib.add_note("sub/ok.md", "abc", {"ab", "c"});
    // Moved text: the stored chunk no longer matches the note.
    for (const char* path : {"edit1.md", "edit2.md", "edit3.md", "edit4.md"}) {
        // Both texts are 8 characters long, so the span still fits the file and the difference has
        // to come from comparing the text. Four such notes go past the limit of three examples.
        lib.add_note(path, "old text", {"old text"});
        test::write_file(lib.vault / path, "new text");
    }
    // The note will be 5 characters long. "x" ends far beyond it, "y" ends before it starts, "z"
    // has no start, and "w" starts below zero and is clamped to an empty range.
    lib.add("range.md", {{"x", 5, 99}, {"y", 3, 1}, {"z", std::nullopt, 1}, {"w", -4, 0}});
    test::write_file(lib.vault / "range.md", "short");
    lib.add("gone.md", {{"a", 0, 1}, {"b", 1, 2}});
    // The chunk matches the first three bytes, but the lone \xE9 makes the file invalid UTF-8, and
    // the note counts as a missing source.
    lib.add_note("latin1.md", "caf\xE9", {"caf"});
    // Opening a FIFO for reading normally blocks until a writer appears, and none does here. The
    // check has to turn it away without waiting, or the test would hang.
    ASSERT_EQ(mkfifo((lib.vault / "fifo.md").c_str(), 0600), 0);
    lib.add("fifo.md", {{"a", 0, 1}});
    // A path that exists but is a directory counts as missing too.
    fs::create_directories(lib.vault / "dir.md");
    lib.add("dir.md", {{"a", 0, 1}});
    lib.add_note(lib.vault.string() + "/abs.md", "absolute", {"absolute"});

    const SpanCheckResult r = check_chunk_spans(lib.store, lib.vault);
    // The rows add up as 10 compared, 3 with unusable positions ("x", "y" and "z") and 5 without a
    // readable source. Mismatches overlap with the first group: the four edits and "w" were
    // compared and also differ.
    EXPECT_EQ(r.rows, 18u);
    // bom 2 + ok 2 + edit 4 + range "w" (clamped to 0..0, empty text differs) + abs 1
    EXPECT_EQ(r.checked, 10u);
    EXPECT_EQ(r.mismatches, 8u);  // 4 edits, 2 ranges, 1 NULL, 1 clamped
    EXPECT_EQ(r.missing, 5u);     // gone 2, latin1, fifo, dir
    EXPECT_EQ(r.examples, (Strings{"edit1.md", "edit2.md", "edit3.md"}));

    const DoctorReport report = lib.run();
    EXPECT_EQ(shown(find(report, "chunk spans match source")),
              "FAIL|checked 10 chunk(s); 8 mismatch(es); 5 source file(s) missing|run lorvane "
              "reindex with 0.1.5+ (examples: edit1.md, edit2.md, edit3.md)");
}

TEST(DoctorSpans, ChunksOutOfOrderApartOrCutInsideACharacter) {
    Library lib;
    // The first note is 6 characters in 18 bytes, the second 3 characters in 5 bytes, so byte
    // offsets would give other results than character offsets.
    test::write_file(lib.vault / "a.md", "一二三四五六");
    test::write_file(lib.vault / "b.md", "\xC3\xA9t\xC3\xA9");
    // Positions backwards and forwards, and the two notes' rows interleaved.
    storage::upsert_document(lib.store, test::note_document("a.md"));
    storage::upsert_document(lib.store, test::note_document("b.md"));
    // Inserted directly because Library::add writes one document's chunks in a row and could not
    // interleave two notes. The spans of a.md go 4, 0, 2, 5, so a reader that only moves forward
    // through the note would miss some of them.
    const struct {
        const char* path;
        const char* text;
        std::int64_t start, end;
    } rows[] = {
        {"a.md", "五六", 4, 6},      {"b.md", "t\xC3\xA9", 1, 3}, {"a.md", "一二三", 0, 3},
        {"b.md", "\xC3", 0, 1},      {"a.md", "三四", 2, 4},      {"a.md", "六", 5, 6},
        {"b.md", "\xC3\xA9t", 0, 1},
    };
    std::int64_t index = 0;
    for (const auto& row : rows) {
        storage::ChunkFields c;
        c.doc_id = domain::doc_id_for(row.path);
        // Hashing the running index alone is enough to keep the ids distinct; the span check
        // compares chunk_text with the note.
        c.content_hash = domain::content_hash_for(std::to_string(index));
        c.chunk_id =
            domain::chunk_id_for(c.doc_id, static_cast<std::uint64_t>(index), c.content_hash);
        // The increment comes after the hash and the chunk id have used the value, so the three
        // agree. The index runs on across both notes instead of restarting for each.
        c.chunk_index = index++;
        c.chunk_text = row.text;
        c.start_char = row.start;
        c.end_char = row.end;
        storage::insert_chunk(lib.store, c);
    }
    const SpanCheckResult r = check_chunk_spans(lib.store, lib.vault);
    EXPECT_EQ(r.checked, 7u);
    // The cut character and a text longer than its span.
    EXPECT_EQ(r.mismatches, 2u);
    EXPECT_EQ(r.examples, (Strings{"b.md", "b.md"}));
}

// A deleted note adds to the missing count but not to the mismatches, and the status stays OK as
// long as the chunks that could be compared agree.
TEST(DoctorSpans, MissingNotesAloneStayOk) {
    Library lib;
    lib.add_note("a.md", "keep", {"keep"});
    lib.add("deleted.md", {{"x", 0, 1}});
    EXPECT_EQ(shown(find(lib.run(), "chunk spans match source")),
              " OK |checked 1 chunk(s); 0 mismatch(es); 1 source file(s) missing");
}

TEST(DoctorSpans, AQueryThatFailsIsReportedNotPassed) {
    Library lib;
    lib.add_note("a.md", "keep", {"keep"});
    {
        auto connection = lib.store.acquire();
        // Renaming a column leaves the rows in place but breaks the query that reads it, which
        // gives a storage error without damaging the database file.
        connection->exec("ALTER TABLE chunks RENAME COLUMN start_char TO begin_char");
    }
    const DoctorReport report = lib.run();
    const DoctorCheck* check = find(report, "chunk spans match source");
    // A fatal assertion, since the lines below dereference the pointer.
    ASSERT_NE(check, nullptr);
    EXPECT_EQ(check->status, CheckStatus::Fail);
    EXPECT_TRUE(check->detail.starts_with("not run: Storage error: ")) << check->detail;

    {
        auto connection = lib.store.acquire();
        // The first rename is still in effect, so the span check goes on failing; this one is
        // expected to make the coverage check fail as well, each in its own entry of the same
        // report.
        connection->exec("ALTER TABLE documents RENAME COLUMN lifecycle TO state");
    }
    const DoctorReport later = lib.run();
    for (const char* name : {"document/chunk coverage", "chunk spans match source"}) {
        const DoctorCheck* failed = find(later, name);
        ASSERT_NE(failed, nullptr) << name;
        EXPECT_EQ(failed->status, CheckStatus::Fail) << name;
        EXPECT_TRUE(failed->detail.starts_with("not run: Storage error: ")) << failed->detail;
    }
}

// The vector table and BM25 index of a Library, kept open while the checks run. Declare it after
// the Library, whose temporary folder holds its files and has to outlive it.
struct Derived {
    storage::VectorStore vectors;
    std::shared_ptr<storage::bm25::Bm25Index> bm25;

    explicit Derived(const Library& lib)
        : vectors(storage::connect_vector_store(lib.dir / "data" / "lance", kDim)),
          bm25(storage::bm25::Bm25Index::open_or_create(lib.dir / "data" / "tantivy")) {}

    // Adds a batch of entries under made-up ids that match no chunk in the database, which works
    // because the checks compare counts. The batch number in the id keeps later calls from reusing
    // earlier ids: adding 99, 1 and 20 gives c0-0 to c0-98, c1-0, and c2-0 to c2-19, or 120 in
    // total.
    void add(std::size_t count) {
        Strings ids;
        std::vector<std::vector<float>> vecs;
        for (std::size_t i = 0; i < count; ++i) {
            ids.push_back(fmt::format("c{}-{}", rows_, i));
            vecs.push_back({1.0f, 0.0f, 0.0f, static_cast<float>(i)});
            storage::bm25::write_bm25_documents(*bm25, {ids.back(), "text", "title", ""});
        }
        ++rows_;
        storage::write_chunk_vectors(vectors, ids, vecs);
        storage::bm25::commit_bm25(*bm25);
    }

    // The empty error texts say that both opens succeeded.
    DoctorStores stores(const Library& lib) const { return {lib.store, {vectors, {}}, {bm25, {}}}; }

  private:
    // Counts calls to add, not rows.
    int rows_ = 0;
};

TEST(DoctorDerived, CountsAgainstIndexedChunks) {
    Library lib;
    // One hundred equal spans; Library::add still gives them distinct ids.
    std::vector<Library::Span> spans(100, {"t", 0, 1});
    lib.index(lib.add("a.md", spans));
    Derived derived(lib);

    // One entry short of the 100 indexed chunks is a failure, since part of the library could not
    // be found by search.
    derived.add(99);
    DoctorReport r = lib.run(derived.stores(lib));
    EXPECT_EQ(shown(find(r, "vector table")),
              "FAIL|only 99 vectors but 100 chunks are marked indexed|reindex to fix the missing "
              "vectors");
    EXPECT_EQ(shown(find(r, "BM25 index")),
              "FAIL|only 99 documents but 100 chunks are marked indexed|reindex to fix the "
              "missing documents");

    // The batches add up, so this makes 99 + 1 = 100, an exact match.
    derived.add(1);
    r = lib.run(derived.stores(lib));
    EXPECT_EQ(shown(find(r, "vector table")), " OK |100 vectors, matching indexed");
    EXPECT_EQ(shown(find(r, "BM25 index")), " OK |100 documents, matching indexed");

    // The surplus of 120 - 100 = 20 is informational: extra entries are reported as historical,
    // while missing ones fail.
    derived.add(20);
    r = lib.run(derived.stores(lib));
    EXPECT_EQ(shown(find(r, "vector table")),
              "INFO|120 vectors (20 are historical; reindex reclaims them)|reindex reclaims "
              "historical vectors");
    EXPECT_EQ(shown(find(r, "BM25 index")),
              "INFO|120 documents (20 are historical)|reindex reclaims historical documents");
}

TEST(DoctorDerived, AbsentOrUnopenedStoresNeverPass) {
    Library lib;
    lib.index(lib.add("a.md", {{"t", 0, 1}, {"u", 1, 2}}));

    // Missing folders while chunks claim to be indexed.
    DoctorReport r = lib.run();
    // In an empty library an absent vector table is informational. Here two chunks are marked
    // indexed, so the same absence counts as 0 of 2 and fails.
    EXPECT_EQ(shown(find(r, "vector table")),
              "FAIL|only 0 vectors but 2 chunks are marked indexed|reindex to fix the missing "
              "vectors");
    EXPECT_EQ(shown(find(r, "BM25 index")),
              "FAIL|only 0 documents but 2 chunks are marked indexed|reindex to fix the missing "
              "documents");

    // Opens that failed.
    r = lib.run({lib.store, {{}, "Index error: locked"}, {{}, "Index error: corrupt"}});
    // The open error is passed on in the detail, and no count is given, so a locked store is not
    // mistaken for an empty one.
    EXPECT_EQ(shown(find(r, "vector table")),
              "FAIL|not run: Index error: locked|check that no other process is using the same "
              "data folder");
    EXPECT_EQ(shown(find(r, "BM25 index")),
              "FAIL|not run: Index error: corrupt|check that no other process is using the same "
              "data folder");

    // A vector table that cannot be read.
    Derived derived(lib);
    // Two entries match the two indexed chunks, so the failure below cannot come from the counts.
    derived.add(2);
    int manifests = 0;
    for (const auto& entry : fs::recursive_directory_iterator(derived.vectors.folder)) {
        if (entry.path().filename() == "manifest.json") {
            test::write_file(entry.path(), "garbage");
            ++manifests;
        }
    }
    // Confirms that exactly one file was overwritten. Had the name not been found, the table would
    // still be intact and the checks below would be testing nothing.
    ASSERT_EQ(manifests, 1);
    r = lib.run(derived.stores(lib));
    const DoctorCheck* check = find(r, "vector table");
    ASSERT_NE(check, nullptr);
    EXPECT_EQ(check->status, CheckStatus::Fail) << check->detail;
    // The table was opened before the damage, so the detail begins with "read failed" and not with
    // the "not run" of a failed open.
    EXPECT_TRUE(check->detail.starts_with("read failed: ")) << check->detail;
    EXPECT_EQ(check->hint, "check that no other process is using the same data folder");
}

TEST(DoctorLlm, ConfiguredUnconfiguredAndUnreadableKey) {
    Library lib;
    lib.config.llm_base_url = "http://127.0.0.1:9/v1";
    lib.config.llm_model = "m";
    lib.config.llm_api_style = "anthropic";
    DoctorReport r = lib.run();
    // A configured model is reported as information, not as a pass: the detail repeats the URL,
    // model and API style, and there is no hint.
    EXPECT_EQ(shown(find(r, "LLM")), "INFO|http://127.0.0.1:9/v1 / m (anthropic)");
    EXPECT_EQ(find(r, "LLM credential"), nullptr);

    // The URL and model stay set, yet the credential failure takes the place of the LLM check
    // instead of joining it, and stays last in the report.
    lib.config.llm_credential_error = "could not read the API key";
    r = lib.run();
    EXPECT_EQ(shown(find(r, "LLM credential")),
              "FAIL|could not read the API key|re-save the key in Settings -> Model, or delete "
              "lorvane:llm_api_key from the Secret Service and enter it again");
    EXPECT_EQ(find(r, "LLM"), nullptr);
    EXPECT_EQ(r.checks.back().name, "LLM credential");
}

}  // namespace
}  // namespace lorvane::doctor
