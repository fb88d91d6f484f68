/*
 * Runs the document statements against a store from the shared fixture and reads the results back
 * two ways: through the public lookups, and through plain SQL for columns the tests want as raw
 * text. The lifecycle tests write the same a.md row several times and compare what each write
 * changed with what it left alone. Timestamps are compared as text, so a short sleep separates the
 * writes whose order matters. The other tests cover exact path lookup, the sorted active listing
 * and the unique path rule.
 */
#include "storage/sqlite/documents.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "store_fixture.hpp"

namespace lorvane::storage {
namespace {

using namespace std::chrono_literals;

class Documents : public test::StoreTest {
  protected:
    // lifecycle, excluded_reason, deleted_at and updated_at of a.md, "NULL" for NULL.
    std::vector<std::string> state() {
        auto c = store_.acquire();
        // The result is dereferenced unchecked, so a.md must have been upserted before the first
        // call.
        return *sqlite::query_optional(
            *c,
            "SELECT lifecycle, excluded_reason, deleted_at, updated_at FROM documents "
            "WHERE source_path = 'a.md'",
            [](const sqlite::Row& row) {
                return std::vector<std::string>{
                    row.text("lifecycle"), row.optional_text("excluded_reason").value_or("NULL"),
                    row.optional_text("deleted_at").value_or("NULL"), row.text("updated_at")};
            });
    }
};

TEST_F(Documents, UpsertRewritesAndRevivesButKeepsCreationPathAndExclusion) {
    DocumentFields doc = document("a.md");
    upsert_document(store_, doc);
    const DocumentRow first = *find_document_by_path(store_, "a.md");
    // No upsert field sets this marker, so finding it again after the second upsert shows that the
    // update leaves indexed_at alone.
    exec("UPDATE documents SET indexed_at = 'kept'");
    // The reason is set before the row is forgotten, so the later check covers both steps: neither
    // forgetting nor the reviving upsert may clear it.
    set_document_excluded_reason(store_, doc.doc_id, "forgotten");
    forget_document(store_, doc.doc_id);
    ASSERT_EQ(state()[0], "deleted");

    // updated_at must come out strictly greater, so the clock has to move on between the two
    // writes.
    std::this_thread::sleep_for(3ms);
    doc.source_title = "New title";
    // An empty optional must overwrite the stored URI with NULL, not keep the old value.
    doc.source_uri.reset();
    doc.tags = {"x"};
    doc.importance = 5;
    doc.knowledge_stage = domain::KnowledgeStage::Opinion;
    doc.index_version = "5";
    upsert_document(store_, doc);

    const DocumentRow row = *find_document_by_path(store_, "a.md");
    EXPECT_EQ(row.lifecycle, domain::Lifecycle::Active);
    EXPECT_FALSE(row.deleted_at);
    EXPECT_EQ(state()[1], "forgotten");
    EXPECT_EQ(row.created_at, first.created_at);
    EXPECT_GT(row.updated_at, first.updated_at);
    EXPECT_EQ(row.indexed_at, "kept");
    EXPECT_EQ(row.source_title, "New title");
    EXPECT_FALSE(row.source_uri);
    EXPECT_EQ(row.tags, std::vector<std::string>{"x"});
    EXPECT_EQ(row.importance, 5);
    EXPECT_EQ(row.knowledge_stage, domain::KnowledgeStage::Opinion);
    EXPECT_EQ(row.index_version, "5");
    // The doc_id is unchanged, so the second upsert has to update the row in place.
    EXPECT_EQ(count("SELECT COUNT(*) FROM documents"), 1);
}

TEST_F(Documents, LifecycleStatementsSetTheirColumns) {
    const std::string id = domain::doc_id_for("a.md");
    struct Case {
        const char* name;
        std::function<void()> run;
        const char* lifecycle;
        const char* excluded;
        bool deleted_at_is_now;
    };
    // The cases share one row and run in order, each starting from what the one before left. That
    // is why "forget" still expects the reason "archived", and why "restore" has both a reason and
    // a deleted_at to clear.
    const Case cases[] = {
        {"exclude archived", [&] { set_document_excluded_reason(store_, id, "archived"); },
         "active", "archived", false},
        {"archive", [&] { archive_document(store_, id); }, "archived", "archived", false},
        {"forget", [&] { forget_document(store_, id); }, "deleted", "archived", true},
        {"restore", [&] { restore_document(store_, id); }, "active", "NULL", false},
        {"exclude forgotten", [&] { set_document_excluded_reason(store_, id, "forgotten"); },
         "active", "forgotten", false},
        {"clear exclusion", [&] { set_document_excluded_reason(store_, id, std::nullopt); },
         "active", "NULL", false},
    };
    upsert_document(store_, document("a.md"));
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        const std::string before = state()[3];
        std::this_thread::sleep_for(2ms);
        tc.run();
        const auto after = state();
        EXPECT_EQ(after[0], tc.lifecycle);
        EXPECT_EQ(after[1], tc.excluded);
        EXPECT_GT(after[3], before);
        if (tc.deleted_at_is_now) {
            // Both columns must carry the same stamp, so equality with updated_at stands in for
            // knowing the current time.
            EXPECT_EQ(after[2], after[3]);
        } else {
            EXPECT_EQ(after[2], "NULL");
        }
    }
    // An id without a row is no error.
    archive_document(store_, "d_missing");
}

TEST_F(Documents, FindsByExactPathAndListsActiveOnesByPath) {
    // Inserted out of order, so the sorted listing below can't be mere insertion order.
    for (const char* path : {"b.md", "a.md", "c.md", "d.md"}) {
        upsert_document(store_, document(path));
    }
    archive_document(store_, domain::doc_id_for("c.md"));
    // An excluded document keeps its active lifecycle, so d.md stays in the listing while the
    // archived c.md drops out.
    set_document_excluded_reason(store_, domain::doc_id_for("d.md"), "forgotten");

    EXPECT_TRUE(find_document_by_path(store_, "a.md"));
    // A LIKE comparison would accept both this path and the next, since it ignores ASCII case and
    // treats % as a wildcard.
    EXPECT_FALSE(find_document_by_path(store_, "A.md"));
    EXPECT_FALSE(find_document_by_path(store_, "a.m%"));
    EXPECT_EQ(find_document_by_path(store_, "c.md")->lifecycle, domain::Lifecycle::Archived);

    std::vector<std::string> paths;
    for (const DocumentPath& doc : list_active_documents(store_)) {
        EXPECT_EQ(doc.doc_id, domain::doc_id_for(doc.source_path));
        paths.push_back(doc.source_path);
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"a.md", "b.md", "d.md"}));
}

TEST_F(Documents, APathHeldByAnotherDocumentIsAStorageError) {
    upsert_document(store_, document("a.md"));
    DocumentFields clash = document("a.md");
    // With a different id the primary key no longer matches, which leaves the unique source_path
    // as the only conflict.
    clash.doc_id = "d_other";
    domain::AppError e = test::capture_error([&] { upsert_document(store_, clash); });
    EXPECT_EQ(e.kind(), domain::ErrorKind::Storage);
    EXPECT_EQ(e.detail(), "UNIQUE constraint failed: documents.source_path");
}

}  // namespace
}  // namespace lorvane::storage
