// `ingest`, `index` and `reindex`: the commands that write the stores. Each opens what it
// needs for the length of the command and closes the SQLite store at the end.

#include <iostream>
#include <optional>

#include <fmt/format.h>

#include "config_store/app_config.hpp"
#include "engine/reindex.hpp"
#include "engine/stores.hpp"
#include "ingestion/indexer/indexer.hpp"
#include "ingestion/pipeline/ingest.hpp"
#include "ingestion/vault/vault_scan.hpp"
#include "main/maintenance_commands.hpp"
#include "report/maintenance_report.hpp"
#include "storage/sqlite/chunks.hpp"

namespace lorvane::main {

namespace {

// Every note file of the vault. A run with a limit counts only the files it took, while
// the report shows them all.
std::uint64_t notes_found(const config_store::AppConfig& config,
                          const ingestion::IngestStats& stats,
                          const std::optional<std::uint64_t>& limit) {
    // A count below the limit means the limit did not cut the run short: with a limit of 10 and 4
    // files scanned, 4 is the total. At 10 of 10 there may be more notes, so the vault is scanned
    // again. A limit of 0 always leads to that scan.
    if (!limit || stats.files_scanned < *limit) {
        return stats.files_scanned;
    }
    // This walks the vault a second time, after the run, so the number reflects the files present
    // at that moment.
    return ingestion::scan_vault(config.obsidian_vault).size();
}

}  // namespace

// Works in a fixed order: header, database, ingest, statistics, library totals, close. Exceptions
// pass through to the caller, and the steps after the failing one are skipped.
void ingest_body(const config_store::AppConfig& config, const ingestion::IngestOptions& options) {
    report::print_ingest_header(std::cout, config.obsidian_vault.string(),
                                config.sqlite_path.string(), options.dry_run, options.limit);
    // Shows the header before the database is opened, so the paths are on screen if that fails.
    std::cout << std::flush;

    // Opened writable for a dry run too; the dry_run option is left to run_ingest to honour.
    const storage::SqliteStore store =
        engine::open_store_database(config, engine::DatabaseAccess::Writable);
    const ingestion::IngestStats stats = ingestion::run_ingest(store, config, options);
    // notes_found may scan the vault again here, before the statistics are printed.
    report::print_ingest_stats(std::cout, stats, notes_found(config, stats, options.limit));
    // A dry run ends with its statistics and leaves out the library totals.
    if (!options.dry_run) {
        report::print_ingest_library(std::cout, storage::count_index_stats(store));
    }
    std::cout << std::flush;
    // The count above reads through this store, so closing has to stay last.
    storage::close_database(store);
}

int run_ingest(const Invocation& invocation) {
    // Without --limit the option stays empty, which notes_found reads as a run over all files.
    ingest_body(invocation.config, {
                                       .limit = arg_usize(invocation.args, "--limit"),
                                       .dry_run = has_flag(invocation.args, "--dry-run"),
                                   });
    return 0;
}

// Holds the stores open from the embedding run through the final count, then closes them.
void index_body(const config_store::AppConfig& config, const ingestion::IndexOptions& options) {
    report::print_index_header(std::cout, config.sqlite_path.string(), config.lance_path.string(),
                               config.tantivy_path.string());
    std::cout << std::flush;

    // The callback runs with the embedder at hand, so the printed model and dimension are those in
    // use. It captures config by reference and is meant for this call alone.
    engine::Stores stores = engine::open_stores(
        config, engine::kCommandStores, [&](const providers::EmbeddingProvider& embedder) {
            report::print_embedding_line(std::cout, embedder.model_name(), embedder.dim(),
                                         config.fastembed_cache_dir.string());
            std::cout << std::flush;
        });

    // The indexer works on handles taken from stores, which must therefore stay open until it
    // returns.
    const ingestion::IndexStats stats =
        ingestion::index_pending_chunks(stores.index_stores(), config, options);
    report::print_index_stats(std::cout, stats);
    std::cout << '\n';
    report::print_library_line(std::cout, storage::count_index_stats(stores.store));
    std::cout << std::flush;
    // Reached only when indexing and reporting have succeeded, since an exception leaves the
    // function earlier.
    engine::close_stores(stores, engine::DatabaseClose::Optimize);
}

int run_index(const Invocation& invocation) {
    // The batch size is at least 1: --batch 0 becomes 1, and a missing --batch becomes 64.
    index_body(invocation.config,
               {
                   .limit = arg_usize(invocation.args, "--limit"),
                   .batch_size = std::max<std::uint64_t>(
                       arg_usize(invocation.args, "--batch").value_or(kDefaultBatch), 1),
                   .build_ann_index = true,
               });
    return 0;
}

// Throws both derived indexes away and rebuilds them from the database.
int run_reindex(const Invocation& invocation) {
    const config_store::AppConfig& config = invocation.config;
    report::print_reindex_header(std::cout, config.lance_path.string(),
                                 config.tantivy_path.string());
    std::cout << std::flush;

    // Starts empty and is handed to the reindex to be filled. The code below dereferences it
    // without a check, so a normal return must leave the stores open in it.
    std::optional<engine::Stores> stores;
    // The callbacks report the reset and each deleted folder as they happen, and flush so that a
    // long rebuild shows its progress.
    const engine::ReindexResult result = engine::reindex(
        config, stores,
        {.reset =
             [](std::uint64_t reset) {
                 std::cout << fmt::format("reset {} chunks to pending\n", reset) << std::flush;
             },
         .deleted =
             [](const std::filesystem::path& folder) {
                 std::cout << fmt::format("deleted {}\n", folder.string()) << std::flush;
             }});
    report::print_reindex_stats(std::cout, result.stats);
    // The totals come from the same open store that the rebuild used, before it is closed.
    report::print_library_line(std::cout, storage::count_index_stats(stores->store));
    std::cout << std::flush;
    engine::close_stores(*stores, engine::DatabaseClose::Optimize);
    return 0;
}

}  // namespace lorvane::main
