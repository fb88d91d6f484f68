#include "storage/migrations/runner.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "storage/sqlite/chunks.hpp"
#include "storage/sqlite/documents.hpp"
#include "storage/sqlite/query.hpp"
#include "support/temp_dir.hpp"

namespace lorvane::storage {
namespace {

using migrations::apply_migrations;
using migrations::embedded_migrations;
using migrations::Migration;

// The query must alias its single result column as v, since that is the name read from each row.
std::vector<std::string> strings(sqlite::Connection& c, const std::string& sql) {
    return sqlite::query_all(c, sql, [](const sqlite::Row& row) { return row.text("v"); });
}

// Columns as "name type notnull default pk", one per line, in stored order.
std::string columns(sqlite::Connection& c, std::string_view table) {
    std::string out;
    // Concatenating NULL yields NULL in SQLite, so a column without a default needs the ifnull; it
    // shows as "-". The line "importance INTEGER 1 3 0" therefore reads: NOT NULL, default 3, not
    // part of the primary key.
    for (const auto& line : strings(
             c,
             fmt::format("SELECT name || ' ' || type || ' ' || \"notnull\" || ' ' || "
                         "ifnull(dflt_value, '-') || ' ' || pk AS v FROM pragma_table_info('{}')",
                         table))) {
        out += line + "\n";
    }
    return out;
}

// Everything that makes up the schema, for comparing two files.
std::string schema_dump(sqlite::Connection& c) {
    std::string out;
    // schema_migrations is left out; its columns are checked separately in the fresh file test.
    for (const char* table : {"documents", "chunks", "ingest_runs", "sessions", "messages"}) {
        out += fmt::format("[{}]\n{}", table, columns(c, table));
        // Sorting by name keeps the dump independent of the order in which indexes were created,
        // which may differ between upgrade paths. The partial unique index on chunks, for example,
        // gives "index idx_chunks_active_pos 1 c 1": unique, made by CREATE INDEX, partial.
        for (const auto& line :
             strings(c, fmt::format("SELECT name || ' ' || \"unique\" || ' ' || origin || ' ' || "
                                    "partial AS v FROM pragma_index_list('{}') ORDER BY name",
                                    table))) {
            out += "index " + line + "\n";
        }
        for (const auto& line : strings(
                 c, fmt::format("SELECT \"from\" || ' -> ' || \"table\" || '(' || \"to\" || ')' "
                                "AS v FROM pragma_foreign_key_list('{}')",
                                table))) {
            out += "fk " + line + "\n";
        }
    }
    return out;
}

// One row of schema_migrations, copied out so that it can outlive the connection it was read from.
struct Bookkeeping {
    std::int64_t version;
    std::string description;
    std::int64_t success;
    std::vector<std::uint8_t> checksum;
    std::int64_t execution_time;
    std::string installed_on;
};

std::vector<Bookkeeping> bookkeeping(sqlite::Connection& c) {
    return sqlite::query_all(
        c,
        "SELECT version, description, success, checksum, execution_time, installed_on "
        "FROM schema_migrations ORDER BY version",
        [](const sqlite::Row& row) {
            // A checksum that can't be read as a blob becomes an empty vector, which can't equal a
            // real 48-byte digest, so the comparison fails instead of the read.
            auto blob = row.blob_if_readable("checksum");
            return Bookkeeping{row.integer("version"),
                               row.text("description"),
                               row.integer("success"),
                               blob ? std::vector<std::uint8_t>(blob->begin(), blob->end())
                                    : std::vector<std::uint8_t>{},
                               row.integer("execution_time"),
                               row.text("installed_on")};
        });
}

class MigrationsTest : public ::testing::Test {
  protected:
    // Must stay declared before store_, whose initializer uses it. Members are destroyed in
    // reverse order, so the store also goes before the directory its file lives in.
    lorvane::test::TempDir dir_;
    SqliteStore store_ = open_database(dir_ / "rag.sqlite");

    // Leaves the file at `version` through the runner itself.
    void migrate_to(std::size_t version) {
        auto c = store_.acquire();
        apply_migrations(*c, embedded_migrations().first(version));
    }
};

TEST_F(MigrationsTest, FreshFileReceivesAllFiveAndTheFullSchema) {
    run_migrations(store_);
    auto c = store_.acquire();

    auto rows = bookkeeping(*c);
    // An ASSERT because the loop below indexes the descriptions and the embedded list by row
    // number; extra rows would read past their ends.
    ASSERT_EQ(rows.size(), 5u);
    const char* descriptions[] = {"init", "chunks active unique", "document tags",
                                  "chunk embeddings", "document exclusion"};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].version);
        // Versions run from 1 without gaps, so the row at index 0 is version 1 and the row at
        // index 4 is version 5.
        EXPECT_EQ(rows[i].version, static_cast<std::int64_t>(i + 1));
        EXPECT_EQ(rows[i].description, descriptions[i]);
        EXPECT_EQ(rows[i].success, 1);
        // The stored digest must be that of the embedded SQL text, so editing the text of an
        // applied migration makes existing files fail the checksum test.
        const auto expected = migrations::checksum(embedded_migrations()[i].sql);
        EXPECT_EQ(rows[i].checksum, std::vector<std::uint8_t>(expected.begin(), expected.end()));
        // The duration varies from run to run and may round down to zero, so only its sign can be
        // checked.
        EXPECT_GE(rows[i].execution_time, 0);
    }
    // SHA-384 of the empty text, a known value, pins the digest and its length.
    EXPECT_EQ(fmt::format("{:02x}", fmt::join(migrations::checksum(""), "")),
              "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd5"
              "1ad2f14898b95b");

    // Order matters here: tags and excluded_reason stand after updated_at. doc_id shows 0 for
    // notnull because SQLite reports that flag only where NOT NULL applies, and a TEXT primary key
    // doesn't imply it.
    EXPECT_EQ(columns(*c, "documents"),
              "doc_id TEXT 0 - 1\n"
              "source_path TEXT 1 - 0\n"
              "source_uri TEXT 0 - 0\n"
              "source_title TEXT 1 - 0\n"
              "source_type TEXT 1 - 0\n"
              "content_hash TEXT 1 - 0\n"
              "file_size INTEGER 1 - 0\n"
              "file_mtime_ms INTEGER 1 - 0\n"
              "knowledge_stage TEXT 1 - 0\n"
              "importance INTEGER 1 3 0\n"
              "expire_at TEXT 0 - 0\n"
              "lifecycle TEXT 1 'active' 0\n"
              "embedding_model TEXT 1 - 0\n"
              "index_version TEXT 1 - 0\n"
              "indexed_at TEXT 0 - 0\n"
              "deleted_at TEXT 0 - 0\n"
              "created_at TEXT 1 - 0\n"
              "updated_at TEXT 1 - 0\n"
              "tags TEXT 1 '[]' 0\n"
              "excluded_reason TEXT 0 - 0\n");
    // embedding is nullable with no default, so a chunk can exist before it has a vector. A new
    // chunk starts out as 'pending' and 'active' unless the insert says otherwise.
    EXPECT_EQ(columns(*c, "chunks"),
              "chunk_id TEXT 0 - 1\n"
              "doc_id TEXT 1 - 0\n"
              "chunk_index INTEGER 1 - 0\n"
              "heading_path TEXT 0 - 0\n"
              "chunk_text TEXT 1 - 0\n"
              "token_count INTEGER 1 - 0\n"
              "content_hash TEXT 1 - 0\n"
              "start_char INTEGER 0 - 0\n"
              "end_char INTEGER 0 - 0\n"
              "index_status TEXT 1 'pending' 0\n"
              "index_error TEXT 0 - 0\n"
              "lifecycle TEXT 1 'active' 0\n"
              "created_at TEXT 1 - 0\n"
              "updated_at TEXT 1 - 0\n"
              "embedding BLOB 0 - 0\n");
    // The counters default to 0 but accept NULL: "files_scanned INTEGER 0 0 0" is notnull 0,
    // default 0, pk 0.
    EXPECT_EQ(columns(*c, "ingest_runs"),
              "run_id TEXT 0 - 1\n"
              "trigger_type TEXT 1 - 0\n"
              "started_at TEXT 1 - 0\n"
              "finished_at TEXT 0 - 0\n"
              "status TEXT 1 - 0\n"
              "files_scanned INTEGER 0 0 0\n"
              "documents_added INTEGER 0 0 0\n"
              "documents_updated INTEGER 0 0 0\n"
              "documents_deleted INTEGER 0 0 0\n"
              "chunks_added INTEGER 0 0 0\n"
              "chunks_removed INTEGER 0 0 0\n"
              "error_count INTEGER 0 0 0\n"
              "error_json TEXT 0 - 0\n");
    EXPECT_EQ(columns(*c, "sessions"),
              "session_id TEXT 0 - 1\n"
              "title TEXT 0 - 0\n"
              "collection_id TEXT 1 - 0\n"
              "created_at TEXT 1 - 0\n"
              "updated_at TEXT 1 - 0\n");
    EXPECT_EQ(columns(*c, "messages"),
              "message_id TEXT 0 - 1\n"
              "session_id TEXT 1 - 0\n"
              "role TEXT 1 - 0\n"
              "content TEXT 1 - 0\n"
              "retrieval_status TEXT 0 - 0\n"
              "sources_json TEXT 0 - 0\n"
              "created_at TEXT 1 - 0\n");
    // installed_on has a default, so an insert may leave it out, as the tampering test below does
    // with its version 6 row.
    EXPECT_EQ(columns(*c, "schema_migrations"),
              "version BIGINT 0 - 1\n"
              "description TEXT 1 - 0\n"
              "installed_on TIMESTAMP 1 CURRENT_TIMESTAMP 0\n"
              "success BOOLEAN 1 - 0\n"
              "checksum BLOB 1 - 0\n"
              "execution_time BIGINT 1 - 0\n");

    // Indexes that SQLite creates itself for primary keys have no SQL text, so the NULL filter
    // leaves just the explicit ones. The WHERE clause of idx_chunks_active_pos limits uniqueness
    // to active rows: two chunks may share a document and position as long as at most one is
    // active.
    EXPECT_EQ(strings(*c,
                      "SELECT sql AS v FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL "
                      "ORDER BY name"),
              (std::vector<std::string>{
                  "CREATE UNIQUE INDEX idx_chunks_active_pos ON chunks(doc_id, chunk_index) WHERE "
                  "lifecycle = 'active'",
                  "CREATE INDEX idx_chunks_doc_id ON chunks(doc_id)",
                  "CREATE INDEX idx_chunks_lifecycle ON chunks(lifecycle)",
                  // the store's own, outside the migrations
                  "CREATE INDEX idx_chunks_lifecycle_status ON chunks(lifecycle, index_status)",
                  "CREATE INDEX idx_chunks_status ON chunks(index_status)",
                  "CREATE INDEX idx_documents_excluded ON documents(excluded_reason)",
                  "CREATE INDEX idx_documents_lifecycle ON documents(lifecycle)",
                  "CREATE INDEX idx_documents_stage ON documents(knowledge_stage)",
                  "CREATE INDEX idx_messages_session ON messages(session_id)",
              }));
    // No table-level unique key is left on chunks: only its primary key and the indexes.
    EXPECT_EQ(strings(*c, "SELECT origin AS v FROM pragma_index_list('chunks') ORDER BY origin"),
              (std::vector<std::string>{"c", "c", "c", "c", "c", "pk"}));
    EXPECT_EQ(strings(*c, "SELECT \"table\" AS v FROM pragma_foreign_key_list('chunks')"),
              std::vector<std::string>{"documents"});
    EXPECT_EQ(strings(*c, "SELECT \"table\" AS v FROM pragma_foreign_key_list('messages')"),
              std::vector<std::string>{"sessions"});
}

TEST_F(MigrationsTest, EachEarlierVersionReceivesOnlyTheRestAndKeepsItsRows) {
    // Kept outside the block as plain text, so the reference store and its directory can be gone
    // before the loop starts.
    std::string fresh;
    {
        lorvane::test::TempDir other;
        SqliteStore reference = open_database(other / "rag.sqlite");
        run_migrations(reference);
        auto c = reference.acquire();
        fresh = schema_dump(*c);
    }
    // Both ends count: 0 starts with no migration applied, and 5 leaves the run nothing to apply.
    for (std::size_t version = 0; version <= 5; ++version) {
        SCOPED_TRACE(version);
        lorvane::test::TempDir dir;
        SqliteStore store = open_database(dir / "rag.sqlite");
        {
            auto c = store.acquire();
            // The first `version` entries of the embedded list produce the file as it stands at
            // that version; for 0 the list is empty.
            apply_migrations(*c, embedded_migrations().first(version));
            // The tables exist from version 1 on. The insert names neither tags, embedding nor
            // excluded_reason, so the same text works at every later version. The document goes
            // first because the chunk refers to it.
            if (version >= 1) {
                c->exec(
                    "INSERT INTO documents (doc_id, source_path, source_title, source_type, "
                    "content_hash, file_size, file_mtime_ms, knowledge_stage, embedding_model, "
                    "index_version, created_at, updated_at) VALUES ('d1', 'a.md', 'A', 'note', "
                    "'h', 1, 1, 'raw', 'm', '4', 't', 't');"
                    "INSERT INTO chunks (chunk_id, doc_id, chunk_index, chunk_text, token_count, "
                    "content_hash, created_at, updated_at) VALUES ('c1', 'd1', 0, 'hello', 1, 'h', "
                    "'t', 't');");
            }
            // The tags column arrives with migration 3. A file from version 2 must therefore end
            // with the default empty list, while one from version 4 must still hold "kept".
            if (version >= 3) {
                c->exec("UPDATE documents SET tags = '[\"kept\"]'");
            }
        }
        run_migrations(store);
        auto c = store.acquire();
        EXPECT_EQ(schema_dump(*c), fresh);
        auto rows = bookkeeping(*c);
        ASSERT_EQ(rows.size(), 5u);
        // At version 0 there was no table to put rows in, so the schema and the bookkeeping are
        // all there is to compare.
        if (version < 1) {
            continue;
        }
        auto doc = find_document_by_path(store, "a.md");
        ASSERT_TRUE(doc);
        EXPECT_EQ(doc->tags,
                  version >= 3 ? std::vector<std::string>{"kept"} : std::vector<std::string>{});
        auto hit = load_chunk_hit(store, "c1");
        ASSERT_TRUE(hit);
        EXPECT_EQ(hit->chunk.chunk_text, "hello");
        // No starting version stored a vector, so the migrated chunk must come back without one,
        // not with an empty or made-up value.
        EXPECT_FALSE(hit->embedding);
        EXPECT_EQ(hit->chunk_lifecycle, domain::Lifecycle::Active);
    }
}

TEST_F(MigrationsTest, SecondRunChangesNothing) {
    run_migrations(store_);
    std::vector<Bookkeeping> before;
    std::string schema;
    {
        // The block hands the connection back before the second run starts.
        auto c = store_.acquire();
        before = bookkeeping(*c);
        schema = schema_dump(*c);
    }
    run_migrations(store_);
    auto c = store_.acquire();
    auto after = bookkeeping(*c);
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
        // These two values belong to the moment a migration was applied, so they are the ones to
        // compare when looking for a row that was written again.
        EXPECT_EQ(after[i].execution_time, before[i].execution_time);
        EXPECT_EQ(after[i].installed_on, before[i].installed_on);
    }
    EXPECT_EQ(schema_dump(*c), schema);
}

// The counts' index is the store's own: every run creates it when it is missing, and no
// bookkeeping row names it, so a peer that knows only the migrations accepts the file.
TEST_F(MigrationsTest, EveryRunCreatesTheCountsIndexOutsideTheBookkeeping) {
    // Takes its own connection for each call, so it can be used between runs without one being
    // held by the test.
    auto has_index = [&] {
        auto c = store_.acquire();
        return sqlite::query_count(*c,
                                   "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND "
                                   "name = 'idx_chunks_lifecycle_status'") == 1;
    };
    run_migrations(store_);
    EXPECT_TRUE(has_index());
    std::vector<Bookkeeping> before;
    {
        auto c = store_.acquire();
        before = bookkeeping(*c);
        // All five migrations are already recorded here, so none is due in the next run. If the
        // index returns, it was created apart from them.
        c->exec("DROP INDEX idx_chunks_lifecycle_status");
    }
    run_migrations(store_);
    EXPECT_TRUE(has_index());
    auto c = store_.acquire();
    // The row count and the highest version together show that recreating the index recorded
    // nothing: still five rows, still ending at the last embedded version.
    EXPECT_EQ(bookkeeping(*c).size(), before.size());
    EXPECT_EQ(sqlite::query_count(*c, "SELECT MAX(version) FROM schema_migrations"),
              embedded_migrations().back().version);
}

TEST_F(MigrationsTest, RefusesTamperedBookkeepingAndAppliesNothing) {
    // `tamper` is SQL run on a file at version 3, and `message` is the full text expected from the
    // refused run.
    struct Case {
        const char* name;
        const char* tamper;
        const char* message;
    };
    // Each case breaks a different rule. Version 6 lies beyond the five embedded ones, the single
    // byte x'00' can't match a 48-byte digest, and success = 0 marks version 3 as begun but not
    // finished.
    const Case cases[] = {
        {"unknown version",
         "INSERT INTO schema_migrations (version, description, success, checksum, "
         "execution_time) VALUES (6, 'from a newer build', 1, x'00', 0)",
         "Migration failed: migration 6 was previously applied but is missing in the resolved "
         "migrations"},
        {"changed checksum", "UPDATE schema_migrations SET checksum = x'00' WHERE version = 2",
         "Migration failed: migration 2 was previously applied but has been modified"},
        {"partially applied", "UPDATE schema_migrations SET success = 0 WHERE version = 3",
         "Migration failed: migration 3 is partially applied; repair the database file, then "
         "delete the row of version 3 from the schema_migrations table"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Every case gets its own file, since the damage done by one would otherwise be reported
        // in the next.
        lorvane::test::TempDir dir;
        SqliteStore store = open_database(dir / "rag.sqlite");
        {
            auto c = store.acquire();
            // Stopping at 3 leaves versions 4 and 5 pending, so a run that failed to refuse would
            // have something to apply and the checks below would see it.
            apply_migrations(*c, embedded_migrations().first(3));
            c->exec(tc.tamper);
        }
        try {
            run_migrations(store);
            // Reached only when nothing was thrown. The failure is recorded without leaving the
            // test, so the state of the file is still checked.
            ADD_FAILURE() << "migrations ran on a tampered file";
        } catch (const domain::AppError& e) {
            EXPECT_EQ(e.kind(), domain::ErrorKind::Migrate);
            EXPECT_STREQ(e.what(), tc.message);
        }
        auto c = store.acquire();
        // The bookkeeping must be checked before any pending migration runs, not as each one comes
        // up: even the bad version 6 row has to stop 4 and 5.
        EXPECT_EQ(sqlite::query_count(*c,
                                      "SELECT COUNT(*) FROM schema_migrations WHERE version "
                                      "IN (4, 5)"),
                  0);
        // Looks at the table itself as well, because migration 4 could have added its column
        // without a row being recorded.
        EXPECT_EQ(
            sqlite::query_count(
                *c, "SELECT COUNT(*) FROM pragma_table_info('chunks') WHERE name = 'embedding'"),
            0);
    }
}

TEST_F(MigrationsTest, FailingMigrationLeavesNothingAndStopsTheRun) {
    // Copied into a vector because the embedded list can't be extended. The five real entries stay
    // in front, so version 6 fails on a file that already has a documents table.
    std::vector<Migration> list(embedded_migrations().begin(), embedded_migrations().end());
    // The first statement succeeds and the second collides with the existing table. t6 has
    // therefore been created by the time of the error and must be rolled back.
    list.push_back({6, "broken", "CREATE TABLE t6 (x); CREATE TABLE documents (y);"});
    // Valid on its own, so a missing t7 shows that the run stopped at the failure and did not skip
    // ahead.
    list.push_back({7, "later", "CREATE TABLE t7 (x);"});
    // The same connection is kept to the end, because the last check asks about its transaction
    // state.
    auto c = store_.acquire();
    try {
        apply_migrations(*c, list);
        ADD_FAILURE() << "a broken migration was applied";
    } catch (const domain::AppError& e) {
        EXPECT_EQ(e.kind(), domain::ErrorKind::Migrate);
        EXPECT_STREQ(e.what(),
                     "Migration failed: while executing migration 6: table documents already "
                     "exists");
    }
    // The two names cover two rules: t6 tests the rollback within the failing migration, t7 the
    // stop after it.
    EXPECT_EQ(sqlite::query_count(*c,
                                  "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('t6', "
                                  "'t7')"),
              0);
    // Each migration stands by itself: the five that succeeded in this same call stay applied and
    // recorded, and only the sixth is undone.
    EXPECT_EQ(sqlite::query_count(*c, "SELECT MAX(version) FROM schema_migrations"), 5);
    // A transaction left open by the failure would pass to whoever uses the connection next, and
    // their own BEGIN would fail.
    EXPECT_FALSE(c->in_transaction());
}

}  // namespace
}  // namespace lorvane::storage
