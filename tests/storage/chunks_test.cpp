/*
 * Checks how chunks are stored, replaced, archived, revived, searched by name and counted in the
 * SQLite store. A test usually seeds documents with chunks, changes them through the storage
 * functions, and verifies the outcome with the loaders and with raw SQL. Two rules run through it:
 * a document has at most one active chunk at a position, and a write that touches several rows
 * takes effect completely or not at all. Archived rows stay in the table, so the reads have to
 * tell them from live ones.
 */
#include "storage/sqlite/chunks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "store_fixture.hpp"

namespace lorvane::storage {
namespace {

using Ids = std::vector<std::string>;
using Vectors = std::vector<std::vector<float>>;
using test::capture_error;

// The store and the helpers seed, chunk, document, text, count and exec come from the base
// fixture; this class adds only lookups for chunks.
class Chunks : public test::StoreTest {
  protected:
    // Reads the column directly, past the loaders and their filters. "missing" means that no row
    // exists, which is how the tests tell a deleted chunk from an archived one.
    std::string lifecycle_of(const std::string& chunk_id) {
        return text("SELECT lifecycle AS v FROM chunks WHERE chunk_id = '" + chunk_id + "'")
            .value_or("missing");
    }

    // Keeps the order of the input, so comparing two id lists also checks the order in which a
    // loader returned its rows.
    static Ids ids_of(const std::vector<ChunkHit>& hits) {
        Ids ids;
        for (const ChunkHit& hit : hits) {
            ids.push_back(hit.chunk.chunk_id);
        }
        return ids;
    }

    static Ids ids_of(const std::vector<ChunkFields>& chunks) {
        Ids ids;
        for (const ChunkFields& chunk : chunks) {
            ids.push_back(chunk.chunk_id);
        }
        return ids;
    }
};

TEST_F(Chunks, InsertRevivesAnArchivedRowUnlessItsPositionIsTaken) {
    auto chunks = seed("a.md", 2);
    store_chunk_embeddings(store_, ids_of(chunks), Vectors{{1.0f}, {2.0f}});
    mark_chunks_indexed(store_, ids_of(chunks));
    EXPECT_EQ(archive_document_chunks(store_, chunks[0].doc_id), 2u);

    // Only the text changes and chunk_id stays, so the insert meets the archived row with the same
    // id. That row turns active and pending again with the new text, and it keeps the vector
    // stored before.
    chunks[0].chunk_text = "refreshed";
    insert_chunk(store_, chunks[0]);
    auto revived = *load_chunk_hit(store_, chunks[0].chunk_id);
    EXPECT_EQ(revived.chunk_lifecycle, domain::Lifecycle::Active);
    EXPECT_EQ(revived.chunk.index_status, domain::IndexStatus::Pending);
    EXPECT_EQ(revived.chunk.chunk_text, "refreshed");
    EXPECT_EQ(revived.embedding, std::vector<float>{1.0f});

    // A new version holds position 1 now; the archived one cannot come back beside it.
    ChunkFields newer = chunk(chunks[1].doc_id, 1, "newer text");
    insert_chunk(store_, newer);
    // Reviving this row would put two active chunks at position 1, so the unique index refuses it.
    // The failed insert leaves the row archived, exactly as it was.
    domain::AppError e = capture_error([&] { insert_chunk(store_, chunks[1]); });
    EXPECT_EQ(e.kind(), domain::ErrorKind::Storage);
    EXPECT_EQ(e.detail(), "UNIQUE constraint failed: chunks.doc_id, chunks.chunk_index");
    EXPECT_EQ(lifecycle_of(chunks[1].chunk_id), "archived");
    // Uniqueness applies to active rows only, so the archived version and the newer one can share
    // the position.
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE chunk_index = 1"), 2);
}

TEST_F(Chunks, ReplaceArchivesOrDeletesTheOldVersion) {
    for (bool archive_old : {true, false}) {
        SCOPED_TRACE(archive_old);
        // Both rounds use one store, and the row counts below are totals, so each round has to
        // start from empty tables.
        exec("DELETE FROM chunks; DELETE FROM documents");
        auto old = seed("a.md", 3);
        store_chunk_embeddings(store_, ids_of(old), Vectors{{1.0f}, {2.0f}, {3.0f}});
        // Position 0 keeps its text (so its id), position 1 changes.
        std::vector<ChunkFields> next{old[0], chunk(old[0].doc_id, 1, "changed")};

        // The result is the number of old chunks put away, 3, and not the 2 that were inserted.
        // Position 0 is included although its id lives on.
        EXPECT_EQ(replace_document_chunks(store_, old[0].doc_id, next, archive_old), 3u);
        auto live = load_doc_chunk_hits(store_, old[0].doc_id);
        EXPECT_EQ(ids_of(live), ids_of(next));
        EXPECT_EQ(live[0].chunk.index_status, domain::IndexStatus::Pending);
        if (archive_old) {
            // The kept chunk is archived with the others and revived by its insert, so its vector
            // survives. When old chunks are deleted it is inserted as a new row, and the vector is
            // gone.
            EXPECT_EQ(live[0].embedding, std::vector<float>{1.0f});
            EXPECT_EQ(lifecycle_of(old[1].chunk_id), "archived");
            EXPECT_EQ(lifecycle_of(old[2].chunk_id), "archived");
            // Three old rows and one for the changed text make four, because position 0 reuses its
            // own row. Deleting leaves just the two new ones.
            EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), 4);
        } else {
            EXPECT_FALSE(live[0].embedding);
            EXPECT_EQ(lifecycle_of(old[1].chunk_id), "missing");
            EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), 2);
        }
        // One timestamp for the whole replacement.
        EXPECT_EQ(count("SELECT COUNT(DISTINCT updated_at) FROM chunks WHERE lifecycle = "
                        "'active'"),
                  1);
    }
}

TEST_F(Chunks, FailedTransactionsStoreNothing) {
    auto chunks = seed("a.md", 2);
    const std::string doc_id = chunks[0].doc_id;

    // Two new chunks at one position break the active-position index halfway through.
    std::vector<ChunkFields> clash{chunk(doc_id, 0, "x"), chunk(doc_id, 0, "y")};
    // The old chunks are put away before the clash shows, so finding them active and complete
    // proves that the earlier steps were undone. The second round relies on the first having left
    // no trace.
    for (bool archive_old : {true, false}) {
        EXPECT_THROW(replace_document_chunks(store_, doc_id, clash, archive_old), domain::AppError);
        EXPECT_EQ(ids_of(load_doc_chunk_hits(store_, doc_id)), ids_of(chunks));
        EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), 2);
    }

    // The trigger lets the update of position 0 through and refuses the one of position 1, so the
    // failure comes after a row has been changed. RAISE(ABORT) undoes only its own statement in
    // SQLite; the earlier update must be rolled back by the function's transaction.
    exec(
        "CREATE TRIGGER refuse BEFORE UPDATE ON chunks WHEN NEW.chunk_index = 1 "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    domain::AppError embed = capture_error([&] {
        store_chunk_embeddings(store_, ids_of(chunks), Vectors{{1.0f}, {2.0f}});
    });
    EXPECT_EQ(embed.detail(), "refused");
    domain::AppError mark = capture_error([&] { mark_chunks_indexed(store_, ids_of(chunks)); });
    EXPECT_EQ(mark.detail(), "refused");
    // Looks at the chunk whose own updates succeeded: it must have neither a vector nor the
    // indexed status.
    auto first = *load_chunk_hit(store_, chunks[0].chunk_id);
    EXPECT_FALSE(first.embedding);
    EXPECT_EQ(first.chunk.index_status, domain::IndexStatus::Pending);
}

TEST_F(Chunks, EmbeddingsAndIndexMarksPairByPositionAndCountChanges) {
    auto chunks = seed("a.md", 3);
    const Ids ids = ids_of(chunks);
    // A vector without an id is ignored. The return value counts rows changed, so empty input
    // gives 0 and no error.
    EXPECT_EQ(store_chunk_embeddings(store_, {}, Vectors{{1.0f}}), 0u);
    EXPECT_EQ(mark_chunks_indexed(store_, {}), 0u);
    // The third id has no vector and is left alone; an unknown id changes nothing.
    EXPECT_EQ(store_chunk_embeddings(store_, ids, Vectors{{1.0f, 2.0f}, {3.0f}}), 2u);
    EXPECT_EQ(store_chunk_embeddings(store_, Ids{"c_missing"}, Vectors{{1.0f}}), 0u);
    // Two of the three ids exist, so the count is 2. An unknown id does not make the call fail or
    // hold back the others.
    EXPECT_EQ(mark_chunks_indexed(store_, Ids{ids[0], ids[1], "c_missing"}), 2u);

    mark_chunk_error(store_, ids[2], "embedding failed: boom");
    auto hits = load_doc_chunk_hits(store_, chunks[0].doc_id);
    ASSERT_EQ(hits.size(), 3u);
    EXPECT_EQ(hits[0].embedding, (std::vector<float>{1.0f, 2.0f}));
    EXPECT_EQ(hits[1].embedding, std::vector<float>{3.0f});
    EXPECT_FALSE(hits[2].embedding);
    EXPECT_EQ(hits[0].chunk.index_status, domain::IndexStatus::Indexed);
    EXPECT_EQ(hits[2].chunk.index_status, domain::IndexStatus::Error);
    EXPECT_EQ(hits[2].chunk.index_error, "embedding failed: boom");

    // Reset takes every active chunk back to pending and keeps the vectors; archived
    // chunks stay as they are.
    auto other = seed("b.md", 1);
    // This chunk is marked as indexed and then archived, so the reset has to pass over it; the
    // last check finds it still indexed.
    mark_chunks_indexed(store_, ids_of(other));
    archive_document_chunks(store_, other[0].doc_id);
    // The three are the two indexed chunks and the failed one of a.md. The reset also clears the
    // stored error message, so a later run starts clean.
    EXPECT_EQ(reset_chunks_to_pending(store_), 3u);
    EXPECT_EQ(count_chunks_by_status(store_, domain::IndexStatus::Pending), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE index_error IS NOT NULL"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE embedding IS NOT NULL"), 2);
    EXPECT_EQ(load_chunk_hit(store_, other[0].chunk_id)->chunk.index_status,
              domain::IndexStatus::Indexed);
}

TEST_F(Chunks, ReadsFilterByLifecycleAndExclusionAsEachQuerySays) {
    // Four documents for four states: live, archived, excluded as archived and excluded as
    // forgotten. Each read below has to choose among the same rows.
    auto live = seed("a.md", 4);
    auto archived_doc = seed("b.md", 1);
    auto excluded_doc = seed("c.md", 1);
    auto forgotten_doc = seed("d.md", 1);
    archive_document(store_, archived_doc[0].doc_id);
    set_document_excluded_reason(store_, excluded_doc[0].doc_id, "archived");
    set_document_excluded_reason(store_, forgotten_doc[0].doc_id, "forgotten");
    // A superseded version of a.md's chunk 3 stays as an archived row.
    replace_document_chunks(
        store_, live[0].doc_id,
        std::vector<ChunkFields>{live[0], live[1], live[2], chunk(live[0].doc_id, 3, "edited")},
        true);
    // The live positions 0 to 3 are all pending before this; taking out position 1 leaves 0, 2 and
    // 3, with a gap that the ordered read has to step over.
    mark_chunks_indexed(store_, Ids{live[1].chunk_id});

    // Pending: live documents only, by document then position, up to the batch size.
    auto pending = load_pending_chunks(store_, 10);
    ASSERT_EQ(pending.size(), 3u);
    EXPECT_EQ(pending[0].chunk.chunk_index, 0);
    EXPECT_EQ(pending[1].chunk.chunk_index, 2);
    EXPECT_EQ(pending[2].chunk.chunk_text, "edited");
    EXPECT_EQ(load_pending_chunks(store_, 1).size(), 1u);
    // Walking on from the last chunk taken.
    const auto rest =
        load_pending_chunks(store_, 10, {pending[0].chunk.doc_id, pending[0].chunk.chunk_index});
    // The cursor is exclusive: after position 0 the walk goes on with 2 and 3, so a batch never
    // starts with the chunk that ended the previous one.
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(rest[0].chunk.chunk_id, pending[1].chunk.chunk_id);
    // The position in the cursor is only compared and need not exist. With 99 it lies past the
    // document's last chunk, and no other live document has pending ones.
    EXPECT_TRUE(load_pending_chunks(store_, 10, {pending[2].chunk.doc_id, 99}).empty());

    // By id: whatever the lifecycle, with the document's exclusion folded in.
    EXPECT_TRUE(load_chunk_hits_by_ids(store_, {}).empty());
    auto by_id = load_chunk_hits_by_ids(
        store_, Ids{live[3].chunk_id, archived_doc[0].chunk_id, excluded_doc[0].chunk_id,
                    forgotten_doc[0].chunk_id, "c_missing"});
    // Sorted by path so that the checks do not depend on the order the loader returns: a.md, b.md,
    // c.md, then d.md. The unknown id is left out, hence four hits for five ids.
    std::sort(by_id.begin(), by_id.end(),
              [](const ChunkHit& a, const ChunkHit& b) { return a.source_path < b.source_path; });
    ASSERT_EQ(by_id.size(), 4u);
    // This is the superseded version of a.md's position 3, so the chunk is archived while its
    // document is active. The exclusion reasons show up as a document lifecycle: "archived" stays
    // archived, "forgotten" becomes deleted.
    EXPECT_EQ(by_id[0].chunk_lifecycle, domain::Lifecycle::Archived);
    EXPECT_EQ(by_id[0].doc_lifecycle, "active");
    EXPECT_EQ(by_id[1].doc_lifecycle, "archived");
    EXPECT_EQ(by_id[2].doc_lifecycle, "archived");
    EXPECT_EQ(by_id[3].doc_lifecycle, "deleted");
    EXPECT_EQ(load_chunk_hit(store_, forgotten_doc[0].chunk_id)->doc_lifecycle, "deleted");
    EXPECT_FALSE(load_chunk_hit(store_, "c_missing"));

    // A document's live chunks, in order; nothing for an archived or excluded document.
    auto doc_hits = load_doc_chunk_hits(store_, live[0].doc_id);
    ASSERT_EQ(doc_hits.size(), 4u);
    EXPECT_EQ(doc_hits[3].chunk.chunk_text, "edited");
    EXPECT_TRUE(load_doc_chunk_hits(store_, archived_doc[0].doc_id).empty());
    EXPECT_TRUE(load_doc_chunk_hits(store_, excluded_doc[0].doc_id).empty());
    EXPECT_TRUE(load_doc_chunk_hits(store_, "d_missing").empty());

    struct Case {
        std::int64_t centre, radius;
        std::vector<std::int64_t> positions;
    };
    // The centre itself is left out. Centre 0 with radius 2 covers -2 to 2 and gives 1 and 2,
    // although one is indexed and the other pending; radius 0 leaves nothing. Position 3 appears
    // once, without its archived version.
    for (const Case& tc : {Case{0, 2, {1, 2}}, Case{2, 1, {1, 3}}, Case{3, 0, {}}}) {
        std::vector<std::int64_t> positions;
        for (const ChunkHit& hit :
             load_adjacent_chunks(store_, live[0].doc_id, tc.centre, tc.radius)) {
            EXPECT_EQ(hit.chunk_lifecycle, domain::Lifecycle::Active);
            positions.push_back(hit.chunk.chunk_index);
        }
        EXPECT_EQ(positions, tc.positions) << tc.centre << " +- " << tc.radius;
    }
    // Centre 1 with radius 1 reaches position 0, where this document's only chunk sits, so the
    // empty result comes from the exclusion and not from the range.
    EXPECT_TRUE(load_adjacent_chunks(store_, excluded_doc[0].doc_id, 1, 1).empty());
}

TEST_F(Chunks, FindsTheFirstLiveChunkOfDocumentsNamedInPathOrTitle) {
    seed("projects/Alpha Plan.md", 2, 30);
    auto beta = seed("notes/beta_v2.md", 1, 20);
    // A decoy for beta_v2.md: an underscore read as a LIKE wildcard would match the x here as
    // well.
    seed("notes/betaxv2.md", 1, 25);
    seed("notes/50%.md", 1, 15);
    auto gamma = seed("notes/gamma.md", 2, 10);
    // This document and the excluded one below both have alpha in their path, so they would turn
    // up in the alpha cases if the search skipped the lifecycle or exclusion check.
    seed("old/alpha-archived.md", 1, 40);
    archive_document(store_, domain::doc_id_for("old/alpha-archived.md"));
    seed("old/alpha-excluded.md", 1, 50);
    set_document_excluded_reason(store_, domain::doc_id_for("old/alpha-excluded.md"), "archived");
    // The path of this document has no Chinese characters, so the search for 计划 can find it only
    // through its title.
    upsert_document(store_, [&] {
        auto doc = document("cn/plan.md", 5);
        doc.source_title = "项目计划";
        return doc;
    }());
    insert_chunk(store_, chunk(domain::doc_id_for("cn/plan.md"), 0, "计划"));
    // gamma's first live chunk is its second one.
    archive_document_chunks(store_, gamma[0].doc_id);
    insert_chunk(store_, gamma[1]);

    struct Case {
        Ids names;
        std::int64_t limit;
        std::vector<std::string> paths;
    };
    // Paths are compared in order: Alpha Plan comes before gamma although gamma is named first,
    // and a limit of 1 keeps just Alpha Plan. A document gives one hit however many chunks it has.
    // The over-long name does not fail the call, and alpha beside it still matches.
    const Case cases[] = {
        {{}, 20, {}},
        {{"alpha"}, 20, {"projects/Alpha Plan.md"}},
        {{"ALPHA plan"}, 20, {"projects/Alpha Plan.md"}},
        {{"gamma", "alpha"}, 20, {"projects/Alpha Plan.md", "notes/gamma.md"}},
        {{"gamma", "alpha"}, 1, {"projects/Alpha Plan.md"}},
        // Wildcards in a name are literal characters.
        {{"beta_v2"}, 20, {"notes/beta_v2.md"}},
        {{"0%"}, 20, {"notes/50%.md"}},
        {{"%_"}, 20, {}},
        {{"计划"}, 20, {"cn/plan.md"}},
        {{"項目"}, 20, {}},
        // Longer than any LIKE pattern may be.
        {{std::string(60'000, 'a'), "alpha"}, 20, {"projects/Alpha Plan.md"}},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.names.empty() ? "(none)" : tc.names[0].substr(0, 20));
        std::vector<std::string> paths;
        for (const ChunkHit& hit : find_first_chunks_by_name(store_, tc.names, tc.limit)) {
            paths.push_back(hit.source_path);
            EXPECT_EQ(hit.doc_lifecycle, "active");
        }
        EXPECT_EQ(paths, tc.paths);
    }
    auto found = find_first_chunks_by_name(store_, Ids{"gamma"}, 20);
    ASSERT_EQ(found.size(), 1u);
    // Position 0 of gamma is archived, so the first live chunk is the one at position 1; taking
    // the lowest position without a lifecycle check would return the wrong row.
    EXPECT_EQ(found[0].chunk.chunk_id, gamma[1].chunk_id);
    EXPECT_EQ(find_first_chunks_by_name(store_, Ids{"beta_v2"}, 20)[0].chunk.chunk_id,
              beta[0].chunk_id);
}

TEST_F(Chunks, ReviveBringsBackAVanishedNoteOnlyWhenUnambiguous) {
    auto chunks = seed("a.md", 2);
    const std::string doc_id = chunks[0].doc_id;
    archive_document_chunks(store_, doc_id);
    revive_archived_chunks(store_, doc_id);
    EXPECT_EQ(count_active_chunks(store_, doc_id), 2);

    // With an active chunk left, nothing changes.
    replace_document_chunks(store_, doc_id, std::vector<ChunkFields>{chunk(doc_id, 0, "new")},
                            true);
    revive_archived_chunks(store_, doc_id);
    // Position 1 is free and its archived chunk could return without a clash, yet it stays
    // archived: a single active chunk blocks the whole revival.
    EXPECT_EQ(count_active_chunks(store_, doc_id), 1);

    // Two archived versions at position 0: the statement fails as a whole.
    archive_document_chunks(store_, doc_id);
    EXPECT_THROW(revive_archived_chunks(store_, doc_id), domain::AppError);
    // The archived chunk at position 1 had no rival, but it is not brought back either. The
    // document ends with no active chunk rather than with a part of them.
    EXPECT_EQ(count_active_chunks(store_, doc_id), 0);
}

TEST_F(Chunks, CountsCoverEveryDocumentButOnlyActiveChunks) {
    EXPECT_EQ(count_index_stats(store_).documents, 0);
    auto a = seed("a.md", 3);
    auto b = seed("b.md", 2);
    mark_chunks_indexed(store_, Ids{a[0].chunk_id});
    mark_chunk_error(store_, a[1].chunk_id, "bad");
    archive_document(store_, b[0].doc_id);
    archive_document_chunks(store_, b[0].doc_id);

    const IndexCounts counts = count_index_stats(store_);
    // The archived b.md still counts as a document, but its two chunks do not count. The three
    // chunks of a.md split into one pending, one indexed and one failed, which add up to the chunk
    // total.
    EXPECT_EQ(counts.documents, 2);
    EXPECT_EQ(counts.chunks, 3);
    EXPECT_EQ(counts.pending, 1);
    EXPECT_EQ(counts.indexed, 1);
    EXPECT_EQ(counts.error, 1);
    EXPECT_EQ(count_active_chunks(store_, a[0].doc_id), 3);
    EXPECT_EQ(count_active_chunks(store_, b[0].doc_id), 0);
    EXPECT_EQ(count_chunks_by_status(store_, domain::IndexStatus::Error), 1);

    // The counts read the lifecycle and status index alone, never a chunk row; without the
    // index (a file no run of the migrations has opened since) they are the same.
    {
        // The inner scope lets go of this connection before the statements below change the
        // schema.
        auto connection = store_.acquire();
        const auto plan = sqlite::query_all(
            *connection,
            "EXPLAIN QUERY PLAN SELECT index_status, COUNT(*) FROM chunks WHERE lifecycle = "
            "'active' GROUP BY index_status",
            [](const sqlite::Row& row) { return row.text("detail"); });
        // A single plan row means that the index also delivers the rows already grouped; a
        // separate grouping step would show up as a second row. COVERING says that the table
        // itself is not read.
        ASSERT_EQ(plan.size(), 1u);
        EXPECT_NE(plan[0].find("USING COVERING INDEX idx_chunks_lifecycle_status"),
                  std::string::npos)
            << plan[0];
    }
    exec("DROP INDEX idx_chunks_lifecycle_status");
    const IndexCounts without = count_index_stats(store_);
    EXPECT_EQ(
        std::tie(without.documents, without.chunks, without.pending, without.indexed,
                 without.error),
        std::tie(counts.documents, counts.chunks, counts.pending, counts.indexed, counts.error));

    // A missing table must surface as an error: zeros would look like an empty library.
    exec("DROP TABLE chunks");
    EXPECT_THROW(count_index_stats(store_), domain::AppError);
}

}  // namespace
}  // namespace lorvane::storage
