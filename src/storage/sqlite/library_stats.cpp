/*
 * Computes read-only figures and listings from the documents and chunks tables. Each function
 * takes one connection, uses it for all its statements and selects rows by lifecycle. Token
 * figures and sample rows cover active chunks, so an archived chunk shows up only in its own
 * count.
 */
#include "storage/sqlite/library_stats.hpp"

#include <algorithm>

#include "domain/error.hpp"
#include "storage/sqlite/query.hpp"

namespace lorvane::storage {

std::int64_t count_documents_with_lifecycle(const SqliteStore& store, domain::Lifecycle lifecycle) {
    auto connection = store.acquire();
    return sqlite::query_count(*connection, "SELECT COUNT(*) FROM documents WHERE lifecycle = ?",
                               domain::word(lifecycle));
}

SampleStats load_sample_stats(const SqliteStore& store) {
    using sqlite::query_count;
    auto connection = store.acquire();
    SampleStats stats;
    stats.active =
        query_count(*connection, "SELECT COUNT(*) FROM chunks WHERE lifecycle = 'active'");
    {
        // Prepared by hand because query_count yields an integer and would lose the fraction:
        // chunks of 10 and 15 tokens average 12.5. AVG over no rows is NULL, which COALESCE turns
        // into 0. The block ends the statement before the next query runs.
        auto statement = connection->prepare(
            "SELECT COALESCE(AVG(token_count), 0) FROM chunks WHERE lifecycle = 'active'");
        // An aggregate without GROUP BY gives one row even for an empty table, so a missing row is
        // an error and not a sign of no chunks.
        if (!statement.step()) {
            throw domain::AppError::storage("the average statement returned no row");
        }
        stats.average_tokens = statement.row().real_at(0);
    }
    stats.max_tokens = query_count(
        *connection, "SELECT COALESCE(MAX(token_count), 0) FROM chunks WHERE lifecycle = 'active'");
    stats.min_tokens = query_count(
        *connection, "SELECT COALESCE(MIN(token_count), 0) FROM chunks WHERE lifecycle = 'active'");
    stats.archived =
        query_count(*connection, "SELECT COUNT(*) FROM chunks WHERE lifecycle = 'archived'");
    return stats;
}

std::vector<SampleRow> load_sample_rows(const SqliteStore& store, std::uint64_t limit) {
    auto connection = store.acquire();
    // Only the chunk's lifecycle is tested: active chunks of an archived or forgotten note are
    // listed too, since archive_note and forget_note leave chunks alone. The inner join drops a
    // chunk that has no document row. The excerpt is cut in SQL, so the full text is not returned.
    return sqlite::query_all(
        *connection,
        "SELECT d.source_path, c.heading_path, c.chunk_index, c.token_count, c.start_char, "
        "substr(c.chunk_text, 1, 70) AS excerpt "
        "FROM chunks c JOIN documents d ON d.doc_id = c.doc_id "
        "WHERE c.lifecycle = 'active' ORDER BY d.source_path, c.chunk_index LIMIT ?",
        [&](const sqlite::Row& row) {
            return SampleRow{
                .source_path = row.text("source_path"),
                .heading_path = row.optional_text("heading_path"),
                .chunk_index = row.integer("chunk_index"),
                .token_count = row.integer("token_count"),
                .start_char = row.integer("start_char"),
                .excerpt = row.text("excerpt"),
            };
        },
        // SQLite's LIMIT is signed; a larger N asks for every row.
        static_cast<std::int64_t>(std::min<std::uint64_t>(limit, INT64_MAX)));
}

}  // namespace lorvane::storage
