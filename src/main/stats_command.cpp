/*
 * Prints the index counts, either as one JSON envelope or as text with a document count for each
 * listed lifecycle. The SQLite counts and the vector row count are read before the form is chosen,
 * so both forms show the same figures and a failed read comes before any output.
 */
#include "main/stats_command.hpp"

#include <iostream>

#include "domain/enums.hpp"
#include "ingestion/pipeline/ingest.hpp"
#include "report/envelope.hpp"
#include "report/maintenance_report.hpp"
#include "report/stats_json.hpp"
#include "storage/sqlite/chunks.hpp"
#include "storage/sqlite/library_stats.hpp"
#include "storage/sqlite/store.hpp"
#include "storage/vectors/vector_store.hpp"

namespace lorvane::main {

int run_stats(const Invocation& invocation) {
    const config_store::AppConfig& config = invocation.config;
    const storage::SqliteStore store = storage::open_database(config.sqlite_path);
    const storage::IndexCounts counts = storage::count_index_stats(store);
    const std::uint64_t vector_rows = storage::count_vector_rows(
        storage::connect_vector_store(config.lance_path, config.embedding_dim));
    // This branch returns early, so it closes the database itself and the lifecycle queries below
    // do not run.
    if (has_json_flag(invocation.args)) {
        report::print_envelope(
            std::cout, report::cli_json_envelope(counts, vector_rows, ingestion::INDEX_VERSION,
                                                 report::data_dir_of(config.sqlite_path)));
        storage::close_database(store);
        return 0;
    }
    report::print_stats_counts(std::cout, counts, vector_rows, ingestion::INDEX_VERSION);
    // The list is written out by hand and sets the order of the lines; a new lifecycle shows up
    // only once it is added here.
    for (const domain::Lifecycle lifecycle :
         {domain::Lifecycle::Active, domain::Lifecycle::Archived, domain::Lifecycle::Deleted}) {
        report::print_lifecycle_count(std::cout, word(lifecycle),
                                      storage::count_documents_with_lifecycle(store, lifecycle));
    }
    std::cout << std::flush;
    storage::close_database(store);
    return 0;
}

}  // namespace lorvane::main
