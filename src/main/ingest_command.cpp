/*
 * Reads the vault's notes into the database and reports the outcome. run_ingest maps arguments to
 * options, and ingest_body opens the database, runs the pipeline, prints and closes.
 */
#include "main/ingest_command.hpp"

#include <iostream>

#include "engine/stores.hpp"
#include "ingestion/pipeline/ingest.hpp"
#include "report/maintenance_report.hpp"
#include "storage/sqlite/chunks.hpp"

namespace lorvane::main {

void ingest_body(const config_store::AppConfig& config, const ingestion::IngestOptions& options) {
    report::print_ingest_header(std::cout, config.obsidian_vault.string(),
                                config.sqlite_path.string(), options.dry_run, options.limit);
    // Puts the header on screen before the database is opened and the scan starts.
    std::cout << std::flush;

    // The access is writable whether or not this is a dry run.
    const storage::SqliteStore store =
        engine::open_store_database(config, engine::DatabaseAccess::Writable);
    const ingestion::IngestStats stats = ingestion::run_ingest(store, config, options);
    report::print_ingest_stats(std::cout, stats);
    // Library totals are read from the database only after a real run, and before it is closed.
    if (!options.dry_run) {
        report::print_ingest_library(std::cout, storage::count_index_stats(store));
    }
    std::cout << std::flush;
    storage::close_database(store);
}

int run_ingest(const Invocation& invocation) {
    ingest_body(invocation.config, {
                                       .limit = arg_usize(invocation.args, "--limit"),
                                       .dry_run = has_flag(invocation.args, "--dry-run"),
                                   });
    return 0;
}

}  // namespace lorvane::main
