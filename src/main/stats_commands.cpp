// `stats` and `samples`: read-only looks at the SQLite store. Neither runs the
// migrations, so a store without tables fails on its first query.

#include <array>
#include <iostream>

#include "domain/enums.hpp"
#include "ingestion/pipeline/ingest.hpp"
#include "main/maintenance_commands.hpp"
#include "report/envelope.hpp"
#include "report/maintenance_report.hpp"
#include "storage/sqlite/chunks.hpp"
#include "storage/sqlite/query.hpp"
#include "storage/sqlite/store.hpp"

namespace lorvane::main {

namespace {

// Used by `samples` when the command line gives no N.
constexpr std::uint64_t kDefaultSamples = 10;

// Fills the five figures with separate statements on one connection, held until the return. The
// token figures cover active chunks only; archived chunks are just counted.
report::SampleStats query_sample_stats(const storage::SqliteStore& store) {
    using storage::sqlite::query_count;
    auto connection = store.acquire();
    report::SampleStats stats;
    stats.active =
        query_count(*connection, "SELECT COUNT(*) FROM chunks WHERE lifecycle = 'active'");
    {
        // AVG over no rows is NULL, which COALESCE turns into 0. The result is read as a real
        // because it can be fractional: 100 and 201 tokens average 150.5. The block ends the
        // statement before the next query uses the connection.
        auto statement = connection->prepare(
            "SELECT COALESCE(AVG(token_count), 0) FROM chunks WHERE lifecycle = 'active'");
        // An aggregate without GROUP BY yields one row even for an empty table, so a missing row
        // is treated as a storage error.
        if (!statement.step()) {
            throw domain::AppError::storage("the average statement returned no row");
        }
        stats.average_tokens = statement.row().real_at(0);
    }
    // MAX and MIN are NULL without active chunks, hence the COALESCE to 0; COUNT gives 0 by
    // itself.
    stats.max_tokens = query_count(
        *connection, "SELECT COALESCE(MAX(token_count), 0) FROM chunks WHERE lifecycle = 'active'");
    stats.min_tokens = query_count(
        *connection, "SELECT COALESCE(MIN(token_count), 0) FROM chunks WHERE lifecycle = 'active'");
    stats.archived =
        query_count(*connection, "SELECT COUNT(*) FROM chunks WHERE lifecycle = 'archived'");
    return stats;
}

// Takes the first rows in path and chunk order, not a random pick: with a limit of 10, a first
// document of 12 active chunks fills the whole list. The inner join drops chunks that have no
// document row, and substr counts characters, not bytes.
std::vector<report::SampleRow> query_sample_rows(const storage::SqliteStore& store,
                                                 std::uint64_t limit) {
    auto connection = store.acquire();
    return storage::sqlite::query_all(
        *connection,
        "SELECT d.source_path, c.heading_path, c.chunk_index, c.token_count, c.start_char, "
        "substr(c.chunk_text, 1, 70) AS excerpt "
        "FROM chunks c JOIN documents d ON d.doc_id = c.doc_id "
        "WHERE c.lifecycle = 'active' ORDER BY d.source_path, c.chunk_index LIMIT ?",
        [&](const storage::sqlite::Row& row) {
            // Columns are looked up by name, so the excerpt needs its alias in the SELECT.
            // heading_path is read as optional since it may be NULL.
            return report::SampleRow{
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

}  // namespace

int run_stats(const Invocation& invocation) {
    const config_store::AppConfig& config = invocation.config;
    const storage::SqliteStore store = storage::open_database(config.sqlite_path);
    const storage::IndexCounts counts = storage::count_index_stats(store);
    if (has_json_flag(invocation.args)) {
        report::print_envelope(std::cout,
                               report::cli_json_envelope(counts, ingestion::INDEX_VERSION,
                                                         report::data_dir_of(config.sqlite_path)));
        storage::close_database(store);
        return 0;
    }
    report::print_stats_counts(std::cout, counts, ingestion::INDEX_VERSION);
    for (const domain::Lifecycle lifecycle :
         {domain::Lifecycle::Active, domain::Lifecycle::Archived, domain::Lifecycle::Deleted}) {
        // Each pass takes its own connection and gives it back at the end of the pass. The same
        // word is bound to the query and printed as the label, so the two cannot differ.
        auto connection = store.acquire();
        const std::int64_t count = storage::sqlite::query_count(
            *connection, "SELECT COUNT(*) FROM documents WHERE lifecycle = ?", word(lifecycle));
        report::print_lifecycle_count(std::cout, word(lifecycle), count);
    }
    std::cout << std::flush;
    storage::close_database(store);
    return 0;
}

int run_samples(const Invocation& invocation) {
    const std::uint64_t limit =
        parse_opt_usize(word_at(invocation.args, 2)).value_or(kDefaultSamples);
    const storage::SqliteStore store = storage::open_database(invocation.config.sqlite_path);
    report::print_sample_stats(std::cout, query_sample_stats(store));
    // The rows are all in memory before the first is printed. An N of 0 becomes LIMIT 0, which
    // leaves only the statistics above.
    for (const report::SampleRow& row : query_sample_rows(store, limit)) {
        report::print_sample_row(std::cout, row);
    }
    std::cout << std::flush;
    storage::close_database(store);
    return 0;
}

}  // namespace lorvane::main
