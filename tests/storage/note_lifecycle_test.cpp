/*
 * Runs archive_note, forget_note and restore_note against a seeded store and checks which document
 * columns and chunk states each one leaves. A test seeds a path, takes the doc_id from the first
 * chunk, applies moves by that id, then reads the documents row back with its own SQL. Chunks are
 * judged separately, by counting active or archived rows. The last test forces a restore to fail
 * and compares the row before and after.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "storage/sqlite/note_writes.hpp"
#include "store_fixture.hpp"

namespace lorvane::storage {
namespace {

class NoteLifecycle : public test::StoreTest {
  protected:
    // lifecycle, excluded_reason, deleted_at of the document, "NULL" for NULL.
    std::vector<std::string> state(const std::string& doc_id) {
        auto c = store_.acquire();
        // The result is dereferenced unchecked, so doc_id must name an existing document. A
        // forgotten note still qualifies, because its row stays.
        return *sqlite::query_optional(
            *c, "SELECT lifecycle, excluded_reason, deleted_at FROM documents WHERE doc_id = ?",
            [](const sqlite::Row& row) {
                return std::vector<std::string>{
                    row.text("lifecycle"), row.optional_text("excluded_reason").value_or("NULL"),
                    row.optional_text("deleted_at").value_or("NULL")};
            },
            doc_id);
    }
    // Joins the row into one string for a before/after comparison. updated_at is included so that
    // a mere timestamp change shows too. IFNULL is needed because || with a NULL operand gives
    // NULL for the whole text.
    std::string full_row(const std::string& doc_id) {
        auto c = store_.acquire();
        return *sqlite::query_optional(
            *c,
            "SELECT lifecycle || '|' || IFNULL(excluded_reason, '-') || '|' || "
            "IFNULL(deleted_at, '-') || '|' || updated_at AS v FROM documents WHERE doc_id = ?",
            [](const sqlite::Row& row) { return row.text("v"); }, doc_id);
    }
};

TEST_F(NoteLifecycle, EachMoveFromEachStateLeavesItsPairAndTheChunksAlone) {
    struct Move {
        const char* name;
        void (*run)(const SqliteStore&, std::string_view);
        const char* lifecycle;
        const char* excluded;
    };
    const Move moves[] = {{"archive", archive_note, "archived", "archived"},
                          {"forget", forget_note, "deleted", "forgotten"},
                          {"restore", restore_note, "active", "NULL"}};
    auto chunks = seed("a.md", 2);
    const std::string id = chunks[0].doc_id;
    // Runs all nine ordered pairs, same move twice included, on one document that carries its
    // state from pair to pair.
    for (const Move& from : moves) {
        for (const Move& move : moves) {
            SCOPED_TRACE(std::string(from.name) + " then " + move.name);
            from.run(store_, id);
            // Sampled between the two moves, as the archive check needs it: forget then archive
            // must stay deleted, restore then archive must stay undeleted.
            const bool was_deleted = state(id)[2] != "NULL";
            move.run(store_, id);
            const auto after = state(id);
            EXPECT_EQ(after[0], move.lifecycle);
            EXPECT_EQ(after[1], move.excluded);
            // Only forget sets deleted_at, only restore clears it; archive keeps it.
            const bool deleted_now = after[2] != "NULL";
            if (std::string(move.name) == "forget") {
                EXPECT_TRUE(deleted_now);
            } else if (std::string(move.name) == "restore") {
                EXPECT_FALSE(deleted_now);
            } else {
                EXPECT_EQ(deleted_now, was_deleted);
            }
            EXPECT_EQ(count_active_chunks(store_, id), 2);
        }
    }
}

TEST_F(NoteLifecycle, RestoreRevivesArchivedChunksOnlyWhenNoneIsActive) {
    auto chunks = seed("a.md", 2);
    const std::string id = chunks[0].doc_id;
    archive_note(store_, id);
    restore_note(store_, id);
    EXPECT_EQ(count_active_chunks(store_, id), 2);

    // With both chunks archived directly, the next restore finds no active chunk and has to revive
    // them; in the round above they had stayed active.
    archive_document_chunks(store_, id);
    archive_note(store_, id);
    restore_note(store_, id);
    EXPECT_EQ(count_active_chunks(store_, id), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE lifecycle = 'archived'"), 0);
}

TEST_F(NoteLifecycle, AFailedRestoreLeavesTheDocumentAsItWas) {
    auto chunks = seed("a.md", 1);
    const std::string id = chunks[0].doc_id;
    // Two archived versions of position 0: reviving both breaks one active chunk per place.
    replace_document_chunks(store_, id, std::vector<ChunkFields>{chunk(id, 0, "second")}, true);
    archive_document_chunks(store_, id);
    archive_note(store_, id);
    // Taken after archive_note, so it holds the state the failed restore must leave behind,
    // updated_at included.
    const std::string before = full_row(id);

    const domain::AppError e = test::capture_error([&] { restore_note(store_, id); });
    EXPECT_EQ(e.kind(), domain::ErrorKind::Storage);
    EXPECT_EQ(full_row(id), before);
    // Both versions are still archived, so no chunk was revived on its own before the failure.
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE lifecycle = 'archived'"), 2);
}

}  // namespace
}  // namespace lorvane::storage
