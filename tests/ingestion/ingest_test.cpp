/*
 * Drives whole ingest runs over real files and a SQLite database, then compares three views of
 * each outcome: the returned stats, the stored documents and chunks, and the row kept for the run
 * itself. A typical test writes notes, ingests once to get a baseline, changes a file, a row or
 * the config, and ingests again. Notes get one fixed modification time unless a test passes
 * another, so a test that wants an edit noticed must change the size or the time. Database
 * triggers and progress callbacks bring in failures and concurrent changes at a known point of a
 * run.
 */
#include "ingestion/pipeline/ingest.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "domain/error.hpp"
#include "domain/hash.hpp"
#include "ingestion/ingest_fixture.hpp"
#include "storage/sqlite/documents.hpp"
#include "storage/sqlite/note_writes.hpp"

namespace lorvane::ingestion::test {
namespace {

// Paragraphs of 15 or 16 ideographs: one chunk each under the fixture's settings.
const std::string kThreeParagraphs =
    "第一段落的内容讲述知识库如何工作\n\n第二段落的内容讲述检索如何排序\n\n"
    "第三段落的内容讲述回答如何引用";
// Starts with a blank line so that, appended to the three paragraphs, it becomes a chunk of its
// own with chunk_index 3.
const std::string kFourthParagraph = "\n\n第四段落的内容讲述引用如何校验";

// A copy of one ingest_runs row. Tests compare the counters by position, so their order must stay
// that of the column list in last_run().
struct RunRow {
    std::string status;
    std::vector<std::int64_t>
        counters;  // files, added, updated, deleted, chunks +, chunks -, errors
    std::string error_json;
};

class RunIngestTest : public IngestTest {
  protected:
    // Two runs can start within the same timestamp, so rowid breaks the tie in favour of the later
    // insert. A missing row is recorded with EXPECT because ASSERT can't be used in a function
    // that returns a value; the caller then gets an empty RunRow.
    RunRow last_run() {
        auto connection = store_.acquire();
        auto row = storage::sqlite::query_optional(
            *connection, "SELECT * FROM ingest_runs ORDER BY started_at DESC, rowid DESC LIMIT 1",
            [](const storage::sqlite::Row& r) {
                RunRow run;
                run.status = r.text("status");
                for (const char* c :
                     {"files_scanned", "documents_added", "documents_updated", "documents_deleted",
                      "chunks_added", "chunks_removed", "error_count"}) {
                    run.counters.push_back(r.integer(c));
                }
                // A NULL column becomes the text "NULL", the same convention as column() in the
                // fixture, so a run without errors can be told from one that stored an empty list.
                run.error_json = r.optional_text("error_json").value_or("NULL");
                return run;
            });
        EXPECT_TRUE(row.has_value());
        return row.value_or(RunRow{});
    }

    // Derives the document id from the path instead of looking it up, so it also works while the
    // document is archived. The chunk_index order lets two results be compared position by
    // position.
    std::vector<std::string> active_chunk_ids(std::string_view rel_path) {
        return column(
            "SELECT chunk_id AS v FROM chunks WHERE doc_id = ? AND lifecycle = 'active' "
            "ORDER BY chunk_index",
            domain::doc_id_for(rel_path));
    }
};

TEST_F(RunIngestTest, FirstRunWritesDocumentsChunksAndTheRun) {
    // The front matter lines take 4 + 15 + 15 + 14 + 22 + 4 = 74 characters with their newlines.
    // That is the offset at which the heading, and so the first chunk, begins.
    write_note("Daily Notes/2024-05-01.md",
               "---\ntags: [b, 'a']\nstage: Opinion\nimportance: 9\nexpire_at: 2025-01-01\n---\n"
               "# 今天\n\n" +
                   kThreeParagraphs);
    write_note("a b/plain.txt", "just text");
    // A body of nothing but whitespace still makes a document but no chunk, which is why three
    // created documents go with only four chunks.
    write_note("empty.md", "---\ntags: x\n---\n   \n");
    std::vector<ProgressEvent> events;
    const IngestStats stats =
        run_ingest(store_, config_, {}, [&](const ProgressEvent& e) { events.push_back(e); });

    EXPECT_EQ(stats.files_scanned, 3u);
    EXPECT_EQ(stats.documents_created, 3u);
    // The heading joins the first paragraph; the text note is one chunk.
    EXPECT_EQ(stats.chunks_written, 3u + 1u);
    EXPECT_EQ(stats.frontmatter_warnings, 1u);  // importance clamped
    EXPECT_TRUE(stats.errors.empty());

    auto doc = storage::find_document_by_path(store_, "Daily Notes/2024-05-01.md");
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->source_title, "今天");
    // The space is percent-encoded while the slash between folder and file is kept.
    EXPECT_EQ(doc->source_uri, "obsidian://open?file=Daily%20Notes/2024-05-01.md");
    // The front matter names no source type, yet this note gets Journal while the plain text note
    // below falls back to Other.
    EXPECT_EQ(doc->source_type, domain::SourceType::Journal);
    EXPECT_EQ(doc->knowledge_stage, domain::KnowledgeStage::Opinion);
    // The 9 in the front matter is stored as 5, and this is the one warning counted above. A
    // warning is not an error: the run still ends as "success" with an error count of 0.
    EXPECT_EQ(doc->importance, 5);
    EXPECT_EQ(doc->expire_at, "2025-01-01");
    // Tags are stored without their quotes and in sorted order: [b, 'a'] becomes a, b.
    EXPECT_EQ(doc->tags, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(doc->embedding_model, "bge-small-zh-v1.5");
    EXPECT_EQ(doc->index_version, "4");
    // The fixture sets the time in seconds and the row holds milliseconds, hence the factor of
    // 1000.
    EXPECT_EQ(doc->file_mtime_ms, 1'700'000'000'000);

    auto txt = storage::find_document_by_path(store_, "a b/plain.txt");
    ASSERT_TRUE(txt);
    EXPECT_EQ(txt->source_title, "plain");
    EXPECT_EQ(txt->source_type, domain::SourceType::Other);
    // Without front matter the note gets the default stage and importance.
    EXPECT_EQ(txt->knowledge_stage, domain::KnowledgeStage::Raw);
    EXPECT_EQ(txt->importance, 3);
    EXPECT_EQ(txt->content_hash, domain::content_hash_for("just text"));
    EXPECT_EQ(txt->file_size, 9);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE doc_id = ?", domain::doc_id_for("empty.md")),
              0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE index_status = 'pending'"), 4);

    // The first chunk starts right after the block of 74 characters.
    EXPECT_EQ(column("SELECT CAST(start_char AS TEXT) AS v FROM chunks WHERE doc_id = ? "
                     "ORDER BY chunk_index LIMIT 1",
                     doc->doc_id),
              std::vector<std::string>{"74"});

    const RunRow run = last_run();
    EXPECT_EQ(run.status, "success");
    // In column order: 3 files scanned, 3 documents added, none updated or deleted, 4 chunks
    // added, none removed, no errors.
    EXPECT_EQ(run.counters, (std::vector<std::int64_t>{3, 3, 0, 0, 4, 0, 0}));
    EXPECT_EQ(run.error_json, "NULL");

    // One scan event, one event before each of the three files, and one closing event. The files
    // come in byte order, so the capital D of "Daily Notes" sorts before "a b" and "empty.md".
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[0], (ProgressEvent{"scanned 3 Markdown file(s)", 0, 3, ProgressStage::Scan}));
    // The message counts files from 1, but the number beside it is still 0 because no file has
    // been finished yet.
    EXPECT_EQ(events[1], (ProgressEvent{"parsing 1/3: Daily Notes/2024-05-01.md", 0, 3,
                                        ProgressStage::Ingest}));
    EXPECT_EQ(events[3].message, "parsing 3/3: empty.md");
    EXPECT_EQ(events[4], (ProgressEvent{"ingest complete: created 3 / replaced 0 / skipped 0 / "
                                        "archived 0",
                                        3, 3, ProgressStage::Ingest}));
}

TEST_F(RunIngestTest, UnchangedNotesAreSkippedWithoutReading) {
    write_note("a.md", kThreeParagraphs);
    ingest();
    const std::string hash = storage::find_document_by_path(store_, "a.md")->content_hash;

    // Same size and time but other bytes: only a file that is opened could tell.
    std::string same_size = kThreeParagraphs;
    // The first ideograph takes three bytes in UTF-8, so three ASCII letters replace it exactly:
    // the size stays the same and the text stays valid.
    same_size[0] = 'X', same_size[1] = 'Y', same_size[2] = 'Z';
    write_note("a.md", same_size);
    const IngestStats again = ingest();
    EXPECT_EQ(again.documents_skipped, 1u);
    EXPECT_EQ(again.chunks_written, 0u);
    // The old hash proves that the edit never reached the store, since reading the file would have
    // given a different one.
    EXPECT_EQ(storage::find_document_by_path(store_, "a.md")->content_hash, hash);
    EXPECT_EQ(last_run().status, "success");
    // A run that skips everything still leaves its own row.
    EXPECT_EQ(count("SELECT COUNT(*) FROM ingest_runs"), 2);
}

TEST_F(RunIngestTest, TouchedButUnchangedNoteIsReadAndLeftAsStored) {
    write_note("a.md", kThreeParagraphs);
    ingest();
    // The new time alone makes the run open the file; the content then turns out to match the
    // stored note, so it counts as skipped and not as replaced.
    set_mtime("a.md", 1'800'000'000);
    const IngestStats stats = ingest();
    EXPECT_EQ(stats.documents_skipped, 1u);
    EXPECT_EQ(stats.documents_replaced, 0u);
    // The stored time is not refreshed, so the next run reads the file again.
    EXPECT_EQ(storage::find_document_by_path(store_, "a.md")->file_mtime_ms, 1'700'000'000'000);
}

TEST_F(RunIngestTest, EditingOneParagraphKeepsTheOtherChunkIds) {
    write_note("a.md", kThreeParagraphs);
    ingest();
    const std::vector<std::string> before = active_chunk_ids("a.md");
    ASSERT_EQ(before.size(), 3u);
    // Marks the chunks as indexed first, so that a "pending" status seen later can only come from
    // the rewrite.
    exec("UPDATE chunks SET index_status = 'indexed'");

    std::string edited = kThreeParagraphs;
    // Both words are two ideographs, so the file size doesn't change and only the later
    // modification time below gives the edit away. The word first occurs in the second paragraph,
    // which is chunk 1.
    edited.replace(edited.find("检索"), std::string("检索").size(), "召回");
    write_note("a.md", edited, 1'700'000'100);
    const IngestStats stats = ingest();
    EXPECT_EQ(stats.documents_replaced, 1u);
    // A replacement archives all three old chunks and writes three new ones. The first and third
    // get their old ids back and end up active again, so although 3 are counted as archived, only
    // the old second chunk is left in that state.
    EXPECT_EQ(stats.chunks_archived, 3u);
    EXPECT_EQ(stats.chunks_written, 3u);

    const std::vector<std::string> after = active_chunk_ids("a.md");
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[0], before[0]);
    EXPECT_NE(after[1], before[1]);
    EXPECT_EQ(after[2], before[2]);
    // Even the chunks that kept their ids go back to "pending", so a rewritten note is queued for
    // indexing as a whole.
    EXPECT_EQ(column("SELECT index_status AS v FROM chunks WHERE lifecycle = 'active' "
                     "ORDER BY chunk_index"),
              (std::vector<std::string>{"pending", "pending", "pending"}));
    EXPECT_EQ(column("SELECT chunk_id AS v FROM chunks WHERE lifecycle = 'archived'"),
              std::vector<std::string>{before[1]});
    EXPECT_EQ(last_run().counters, (std::vector<std::int64_t>{1, 0, 1, 0, 3, 3, 0}));
}

TEST_F(RunIngestTest, NewEmbeddingModelDropsAndRewritesEveryChunk) {
    write_note("a.md", kThreeParagraphs);
    ingest();
    const std::vector<std::string> before = active_chunk_ids("a.md");
    // The file is untouched, with the same size and time, so the skip check must also compare the
    // embedding model stored with the document.
    config_.embedding_model = "bge-m3";
    const IngestStats stats = ingest();
    EXPECT_EQ(stats.documents_replaced, 1u);
    EXPECT_EQ(stats.chunks_dropped, 3u);
    EXPECT_EQ(stats.chunks_archived, 0u);
    // Chunk ids don't depend on the model. The old rows are dropped and not archived, so the total
    // stays at 3 with no archived copies beside them.
    EXPECT_EQ(active_chunk_ids("a.md"), before);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), 3);
    EXPECT_EQ(storage::find_document_by_path(store_, "a.md")->embedding_model, "bge-m3");
    EXPECT_EQ(last_run().counters[5], 0);  // dropped chunks are not counted as removed
}

TEST_F(RunIngestTest, VanishedNoteIsArchivedAndRevivedWhenItReturns) {
    write_note("a.md", kThreeParagraphs);
    write_note("b.md", "stays");
    ingest();
    const std::vector<std::string> before = active_chunk_ids("a.md");
    std::filesystem::remove(vault() / "a.md");

    const IngestStats gone = ingest();
    EXPECT_EQ(gone.documents_archived, 1u);
    EXPECT_EQ(gone.chunks_archived, 3u);
    EXPECT_EQ(storage::find_document_by_path(store_, "a.md")->lifecycle,
              domain::Lifecycle::Archived);
    EXPECT_TRUE(active_chunk_ids("a.md").empty());
    // Only b.md is still there to be scanned: one document deleted and three chunks removed.
    EXPECT_EQ(last_run().counters, (std::vector<std::int64_t>{1, 0, 0, 1, 0, 3, 0}));

    // Content, size and time are again those of the stored row. The archived lifecycle must
    // therefore count as a difference, or the note would be skipped and stay archived.
    write_note("a.md", kThreeParagraphs);
    const IngestStats back = ingest();
    EXPECT_EQ(back.documents_created, 1u);
    EXPECT_EQ(back.documents_skipped, 1u);
    EXPECT_EQ(storage::find_document_by_path(store_, "a.md")->lifecycle, domain::Lifecycle::Active);
    EXPECT_EQ(active_chunk_ids("a.md"), before);
    // The three archived rows are taken back into use under their old ids, so no second set
    // appears.
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE doc_id = ?", domain::doc_id_for("a.md")), 3);
}

TEST_F(RunIngestTest, EmptyVaultArchivesEveryActiveDocument) {
    write_note("a.md", "one");
    write_note("sub/b.md", "two");
    ingest();
    std::filesystem::remove_all(vault());
    // The folder has to exist again: an empty vault is a valid listing of zero files, while a
    // missing one is a configuration error and archives nothing.
    std::filesystem::create_directories(vault());
    const IngestStats stats = ingest();
    EXPECT_EQ(stats.files_scanned, 0u);
    EXPECT_EQ(stats.documents_archived, 2u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM documents WHERE lifecycle = 'active'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE lifecycle = 'active'"), 0);
}

TEST_F(RunIngestTest, LimitTakesTheFirstFilesAndArchivesNothing) {
    write_note("gone.md", "will vanish");
    ingest();
    std::filesystem::remove(vault() / "gone.md");
    // The names are written out of order on purpose. In byte order B.md comes before a.md and
    // c.md, so a limit of 2 takes the first two and leaves c.md out.
    for (const char* name : {"c.md", "B.md", "a.md"}) {
        write_note(name, name);
    }
    const IngestStats stats = ingest({.limit = 2});
    EXPECT_EQ(stats.files_scanned, 2u);
    EXPECT_EQ(stats.documents_created, 2u);
    // A limited listing is incomplete, so a path absent from it doesn't show that the file is
    // gone. That keeps gone.md active here although it was deleted.
    EXPECT_EQ(stats.documents_archived, 0u);
    EXPECT_EQ(column("SELECT source_path AS v FROM documents WHERE lifecycle = 'active' "
                     "ORDER BY source_path"),
              (std::vector<std::string>{"B.md", "a.md", "gone.md"}));
    EXPECT_EQ(last_run().counters[0], 2);
}

TEST_F(RunIngestTest, DryRunCountsWithoutWriting) {
    write_note("gone.md", "will vanish");
    ingest();
    std::filesystem::remove(vault() / "gone.md");
    write_note("a.md", kThreeParagraphs);
    const std::int64_t runs = count("SELECT COUNT(*) FROM ingest_runs");

    // One new note and one vanished note, so both the create and the archive counts are exercised
    // without a write.
    const IngestStats stats = ingest({.limit = std::nullopt, .dry_run = true});
    EXPECT_TRUE(stats.dry_run);
    EXPECT_EQ(stats.documents_created, 1u);
    EXPECT_EQ(stats.chunks_written, 3u);
    EXPECT_EQ(stats.documents_archived, 1u);
    // Not even the run's own row is written. The stored gone.md also stays active with its chunk,
    // although the stats count it as archived.
    EXPECT_EQ(count("SELECT COUNT(*) FROM ingest_runs"), runs);
    EXPECT_EQ(count("SELECT COUNT(*) FROM documents"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM documents WHERE lifecycle = 'active'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE lifecycle = 'active'"), 1);
}

TEST_F(RunIngestTest, UnreadableFilesAreListedAndTheRunIsPartial) {
    write_note("bad.md", "ok at first");
    ingest();
    // The byte E9 opens a three-byte UTF-8 sequence, but a space follows it, so the text is
    // invalid. The later time makes sure the file is opened again instead of skipped.
    write_note("bad.md", std::string("caf\xE9 au lait"), 1'700'000'100);
    std::filesystem::create_symlink(vault() / "nowhere.md", vault() / "dangling.md");
    // The link leads back to the vault itself, so a walk that followed it would go round in
    // circles. It is reported as one unreadable entry instead.
    std::filesystem::create_directory_symlink(vault(), vault() / "folder.md");
    // A FIFO is refused, not read: reading one would wait for a writer forever.
    ASSERT_EQ(::mkfifo((vault() / "pipe.md").c_str(), 0600), 0);
    write_note("good.md", "fine");

    const IngestStats stats = ingest();
    EXPECT_EQ(
        stats.errors,
        (std::vector<std::string>{
            "bad.md: not UTF-8 or read failed: stream did not contain valid UTF-8",
            "dangling.md: read failed: No such file or directory",
            "folder.md: read failed: Is a directory", "pipe.md: read failed: not a regular file"}));
    // The four bad entries don't stop the run: good.md is still ingested, and the status becomes
    // "partial".
    EXPECT_EQ(stats.documents_created, 1u);
    const RunRow run = last_run();
    EXPECT_EQ(run.status, "partial");
    EXPECT_EQ(run.counters[6], 4);
    // The stored JSON array has to hold the same messages in the same order as the returned stats.
    EXPECT_EQ(nlohmann::json::parse(run.error_json), nlohmann::json(stats.errors));
    // A note that could not be read is not taken for vanished.
    EXPECT_EQ(storage::find_document_by_path(store_, "bad.md")->lifecycle,
              domain::Lifecycle::Active);
    // The chunk from the earlier readable version stays active as well, so the note can still be
    // found.
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE lifecycle = 'active' AND doc_id = ?",
                    domain::doc_id_for("bad.md")),
              1);
}

// Names that differ only in invalid UTF-8 read as one path: the first in byte order is the
// note on every run, the others are reported, and a second run changes nothing.
TEST_F(RunIngestTest, FilesWithOneNameOnceReadAsUtf8KeepTheFirst) {
    // The bytes FE and FF never occur in valid UTF-8, and each is read as U+FFFD, so both names
    // turn into the same path.
    write_note("n\xFE.md", "第一个文件的内容");
    write_note("n\xFF.md", "第二个文件的内容");
    write_note("sub\xFF/a.md", "子目录一");
    // Written after the FF folder but first in byte order, so this text must win. That separates
    // the byte order rule from creation order.
    write_note("sub\xFE/a.md", "子目录二");
    const std::string taken = "n\uFFFD.md";
    const std::vector<std::string> errors = {
        taken +
            ": another file in the vault has the same name once it is read as UTF-8; rename "
            "one of them",
        "sub\uFFFD/a.md: another file in the vault has the same name once it is read as UTF-8; "
        "rename one of them"};
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        const IngestStats stats = ingest();
        EXPECT_EQ(stats.errors, errors);
        // The second run skips both winners. If the choice between two files could change from run
        // to run, one note would be replaced by the other each time. The losing files appear only
        // in the errors.
        EXPECT_EQ(stats.documents_created, run == 0 ? 2u : 0u);
        EXPECT_EQ(stats.documents_replaced, 0u);
        EXPECT_EQ(stats.documents_skipped, run == 0 ? 0u : 2u);
        EXPECT_EQ(column("SELECT chunk_text AS v FROM chunks c JOIN documents d USING (doc_id) "
                         "WHERE c.lifecycle = 'active' ORDER BY d.source_path"),
                  (std::vector<std::string>{"第一个文件的内容", "子目录二"}));
    }
}

// A run that writes a note while this one is reading it: this run writes nothing over it
// and counts only what it committed itself.
TEST_F(RunIngestTest, ConcurrentRunCountsOnlyItsOwnWrites) {
    write_note("a.md", kThreeParagraphs);
    IngestStats other;
    bool started = false;
    const IngestStats stats = run_ingest(store_, config_, {}, [&](const ProgressEvent& event) {
        // The closing event has the Ingest stage too, so without this flag a second inner run
        // would start and overwrite the stats in `other`. The inner run gets no callback and so
        // can't nest further.
        if (event.stage == ProgressStage::Ingest && !started) {
            started = true;
            other = ingest();
        }
    });
    EXPECT_EQ(other.documents_created, 1u);
    EXPECT_EQ(other.chunks_written, 3u);
    EXPECT_EQ(stats.documents_created, 0u);
    // The note counts as skipped because the inner run had already stored the same content by the
    // time this one came to write it.
    EXPECT_EQ(stats.documents_skipped, 1u);
    EXPECT_EQ(stats.chunks_written, 0u);
    EXPECT_EQ(stats.chunks_archived, 0u);
    // This run's row is the first: the other one started inside it.
    EXPECT_EQ(count("SELECT documents_added + chunks_added + chunks_removed FROM ingest_runs "
                    "ORDER BY rowid LIMIT 1"),
              0);
    EXPECT_EQ(active_chunk_ids("a.md").size(), 3u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE lifecycle = 'archived'"), 0);
}

TEST_F(RunIngestTest, NoteEmptiedOfTextKeepsItsDocumentWithoutChunks) {
    write_note("a.md", kThreeParagraphs);
    ingest();
    write_note("a.md", "---\ntags: x\n---\n", 1'700'000'100);
    const IngestStats stats = ingest();
    // The document is still rewritten, with its new tags, although there is no text left to chunk.
    // The single value `tags: x` is stored as a list of one.
    EXPECT_EQ(stats.documents_replaced, 1u);
    EXPECT_EQ(stats.chunks_archived, 3u);
    EXPECT_EQ(stats.chunks_written, 0u);
    EXPECT_TRUE(active_chunk_ids("a.md").empty());
    EXPECT_EQ(storage::find_document_by_path(store_, "a.md")->tags, std::vector<std::string>{"x"});
}

TEST_F(RunIngestTest, MissingVaultFailsBeforeAnyWrite) {
    config_.obsidian_vault = vault() / "absent";
    try {
        ingest();
        FAIL() << "expected an error";
    } catch (const domain::AppError& e) {
        EXPECT_EQ(e.kind(), domain::ErrorKind::Config);
        EXPECT_EQ(e.detail(), "vault is not a directory: " + (vault() / "absent").string());
    }
    // The vault is checked before the run's row is inserted, so a wrong path leaves no trace of a
    // run.
    EXPECT_EQ(count("SELECT COUNT(*) FROM ingest_runs"), 0);
}

// A failure inside a note's writes leaves nothing of that note behind, so the next run
// does not take a half-written note for unchanged.
TEST_F(RunIngestTest, FailedNoteWritesLeaveNoHalfWrittenNote) {
    write_note("a.md", kThreeParagraphs);
    // Chunk 0 goes in before chunk 1 fails. RAISE(ABORT) undoes only the failing statement, so the
    // empty tables below show that the ingest itself rolls back the document and the first chunk.
    exec(
        "CREATE TRIGGER fail_second BEFORE INSERT ON chunks WHEN NEW.chunk_index = 1 "
        "BEGIN SELECT RAISE(ABORT, 'disk on fire'); END");
    try {
        ingest();
        FAIL() << "expected an error";
    } catch (const domain::AppError& e) {
        EXPECT_EQ(e.kind(), domain::ErrorKind::Storage);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM documents"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), 0);
    // The run's row is committed apart from the note's writes, so it survives the rollback and
    // keeps the status it had at the start.
    EXPECT_EQ(last_run().status, "running");

    exec("DROP TRIGGER fail_second");
    EXPECT_EQ(ingest().documents_created, 1u);
    EXPECT_EQ(active_chunk_ids("a.md").size(), 3u);

    // The same for a replacement: the stored note stays whole and current.
    const std::string hash = storage::find_document_by_path(store_, "a.md")->content_hash;
    write_note("a.md", kThreeParagraphs + kFourthParagraph, 1'700'000'100);
    // The first three new chunks are accepted before the fourth fails, so the rollback must undo
    // both those inserts and the archiving of the old chunks.
    exec(
        "CREATE TRIGGER fail_fourth BEFORE INSERT ON chunks WHEN NEW.chunk_index = 3 "
        "BEGIN SELECT RAISE(ABORT, 'disk on fire'); END");
    EXPECT_THROW(ingest(), domain::AppError);
    EXPECT_EQ(storage::find_document_by_path(store_, "a.md")->content_hash, hash);
    EXPECT_EQ(active_chunk_ids("a.md").size(), 3u);
    exec("DROP TRIGGER fail_fourth");
    EXPECT_EQ(ingest().documents_replaced, 1u);

    // And for a vanished note: its chunks are archived only together with it.
    std::filesystem::remove(vault() / "a.md");
    // Fails on the document's own lifecycle update. The four chunks of the last stored version
    // must then stay active, or the document would be active without text.
    exec(
        "CREATE TRIGGER fail_archive BEFORE UPDATE OF lifecycle ON documents "
        "BEGIN SELECT RAISE(ABORT, 'disk on fire'); END");
    EXPECT_THROW(ingest(), domain::AppError);
    EXPECT_EQ(active_chunk_ids("a.md").size(), 4u);
}

// A returning note whose document is no longer active but still holds active chunks (a
// soft delete) gets one active version of its chunks, not two.
TEST_F(RunIngestTest, ReturningNoteNeverHoldsTwoActiveVersions) {
    write_note("a.md", kThreeParagraphs + kFourthParagraph);
    ingest();
    storage::forget_document(store_, domain::doc_id_for("a.md"));  // chunks stay active
    write_note("a.md", "改写后的第一段落讲述全新的内容", 1'700'000'100);

    const IngestStats stats = ingest();
    // The document was not active, so its return counts as created even though the row was there.
    // The four chunks left active by the soft delete are archived before the single new one is
    // written.
    EXPECT_EQ(stats.documents_created, 1u);
    EXPECT_EQ(stats.chunks_archived, 4u);
    EXPECT_EQ(active_chunk_ids("a.md").size(), 1u);
    EXPECT_EQ(storage::find_document_by_path(store_, "a.md")->lifecycle, domain::Lifecycle::Active);
}

// A note the user archived or forgot keeps its rows until it is restored, so no chunk is
// queued that the indexer may not take; after the restore a changed note is rewritten.
TEST_F(RunIngestTest, ExcludedNoteWaitsForItsRestore) {
    for (const char* reason : {"archived", "forgotten"}) {
        SCOPED_TRACE(reason);
        write_note("a.md", kThreeParagraphs);
        ingest();
        const std::string doc_id = domain::doc_id_for("a.md");
        exec("UPDATE chunks SET index_status = 'indexed'");
        if (std::string_view(reason) == "archived") {
            storage::archive_document(store_, doc_id);
        } else {
            storage::forget_document(store_, doc_id);
        }
        // The recorded reason is what makes the run leave the note alone. In the test above a
        // forgotten document without a reason is taken up again.
        storage::set_document_excluded_reason(store_, doc_id, reason);
        write_note("a.md", "改写后的内容", 1'700'000'100);

        EXPECT_EQ(ingest().documents_skipped, 1u);
        EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE index_status = 'pending'"), 0);
        // Excluding the document doesn't touch its chunks, and the skipped run doesn't either, so
        // all three stay active and indexed.
        EXPECT_EQ(active_chunk_ids("a.md").size(), 3u);

        // The restore clears the way but doesn't read the file. The next run finds the changed
        // size and time and replaces the note, which leaves one pending chunk.
        storage::restore_document(store_, doc_id);
        EXPECT_EQ(ingest().documents_replaced, 1u);
        EXPECT_EQ(active_chunk_ids("a.md").size(), 1u);
        EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE index_status = 'pending'"), 1);

        std::filesystem::remove(vault() / "a.md");
        ingest();
        // Removes the rows so that the second reason starts from a new document with no exclusion
        // left on it.
        exec("DELETE FROM chunks; DELETE FROM documents;");
    }
}

// The run decides from one read of the stored documents taken at its start and the
// listing: each way a note can differ from its row is seen.
TEST_F(RunIngestTest, EveryKindOfDifferenceFromTheStoredRowIsSeen) {
    // One way to change the vault or the store between two runs, with the expected counts. The
    // untouched b.md accounts for the 1 under skipped in each case.
    struct Case {
        const char* name;
        std::function<void()> change;
        // created, replaced, skipped, archived
        std::array<std::uint64_t, 4> counts;
        std::vector<std::string> active;  // active documents' paths afterwards
    };
    // Each case isolates one signal. The rewrite in "same size, new time" has 8 ideographs, 24
    // bytes, just like the original, so only the time differs. A rename keeps the time and shows
    // up as one note created and another archived.
    const std::vector<Case> cases = {
        {"row gone, file untouched",
         [&] {
             // The chunks go first because the subquery finds their doc_id through the document
             // row, which the second statement deletes.
             exec(
                 "DELETE FROM chunks WHERE doc_id IN (SELECT doc_id FROM documents WHERE "
                 "source_path = 'a.md'); DELETE FROM documents WHERE source_path = 'a.md'");
         },
         {1, 0, 1, 0},
         {"a.md", "b.md"}},
        {"same size, new time",
         [&] { write_note("a.md", "第一个笔记的改写", 1'700'000'100); },
         {0, 1, 1, 0},
         {"a.md", "b.md"}},
        {"same time, new size",
         [&] { write_note("a.md", "第一个笔记的内容加长了"); },
         {0, 1, 1, 0},
         {"a.md", "b.md"}},
        {"renamed, same time",
         [&] { std::filesystem::rename(vault() / "a.md", vault() / "c.md"); },
         {1, 0, 1, 1},
         {"b.md", "c.md"}},
        {"deleted", [&] { std::filesystem::remove(vault() / "a.md"); }, {0, 0, 1, 1}, {"b.md"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM chunks; DELETE FROM documents;");
        std::filesystem::remove_all(vault());
        write_note("a.md", "第一个笔记的内容");
        write_note("b.md", "第二个笔记的内容");
        // The counts below are only meaningful from a baseline of two stored notes, so a failure
        // here ends the test.
        ASSERT_EQ(ingest().documents_created, 2u);

        c.change();
        const IngestStats stats = ingest();
        EXPECT_EQ((std::array<std::uint64_t, 4>{stats.documents_created, stats.documents_replaced,
                                                stats.documents_skipped, stats.documents_archived}),
                  c.counts);
        EXPECT_EQ(column("SELECT source_path AS v FROM documents WHERE lifecycle = 'active' "
                         "ORDER BY source_path"),
                  c.active);
        // No active document is left without its chunk.
        EXPECT_EQ(count("SELECT COUNT(*) FROM documents d WHERE lifecycle = 'active' AND NOT "
                        "EXISTS (SELECT 1 FROM chunks c WHERE c.doc_id = d.doc_id AND "
                        "c.lifecycle = 'active')"),
                  0);
        // A third run must find nothing left to do, which shows that the second one stored the new
        // size and time along with the content.
        EXPECT_EQ(ingest().documents_skipped, c.active.size());
    }
}

// Notes are written in batches: a vault larger than one batch is written whole, and a run
// over it again reads nothing.
TEST_F(RunIngestTest, NotesBeyondOneBatchAreAllWritten) {
    constexpr std::uint64_t kNotes = 1100;
    // The same number as a signed value, because count() and the run counters are signed while the
    // stats are unsigned.
    constexpr auto kRows = static_cast<std::int64_t>(kNotes);
    for (std::uint64_t i = 0; i < kNotes; ++i) {
        write_note("n/" + std::to_string(i) + ".md", "笔记内容" + std::to_string(i));
    }
    const IngestStats first = ingest();
    EXPECT_EQ(first.documents_created, kNotes);
    EXPECT_EQ(first.chunks_written, kNotes);
    EXPECT_EQ(count("SELECT COUNT(*) FROM documents WHERE lifecycle = 'active'"), kRows);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE lifecycle = 'active'"), kRows);
    EXPECT_EQ(last_run().counters, (std::vector<std::int64_t>{kRows, kRows, 0, 0, kRows, 0, 0}));

    // Archiving has to cover the full set of notes too, not just the first batch of them.
    std::filesystem::remove_all(vault() / "n");
    const IngestStats gone = ingest();
    EXPECT_EQ(gone.documents_archived, kNotes);
    EXPECT_EQ(gone.chunks_archived, kNotes);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE lifecycle = 'active'"), 0);
}

// The user excludes a changed note after the run has read the stored documents: the run
// still leaves it as stored.
TEST_F(RunIngestTest, NoteExcludedDuringTheRunIsLeftAsStored) {
    write_note("a.md", kThreeParagraphs);
    ingest();
    const std::string hash = storage::find_document_by_path(store_, "a.md")->content_hash;
    write_note("a.md", "改写后的内容", 1'700'000'100);

    const IngestStats stats = run_ingest(store_, config_, {}, [&](const ProgressEvent& event) {
        // The scan event comes before the first note is parsed but after the stored documents were
        // read. The run still sees the note as active at that point, so it must check for the
        // exclusion again when it writes.
        if (event.stage == ProgressStage::Scan) {
            storage::archive_note(store_, domain::doc_id_for("a.md"));
        }
    });
    EXPECT_EQ(stats.documents_skipped, 1u);
    EXPECT_EQ(stats.documents_replaced, 0u);
    EXPECT_EQ(storage::find_document_by_path(store_, "a.md")->content_hash, hash);
    EXPECT_EQ(active_chunk_ids("a.md").size(), 3u);
}

}  // namespace
}  // namespace lorvane::ingestion::test
