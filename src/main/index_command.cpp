/*
 * Embeds pending chunks into the derived indexes and reports on standard output. index_body opens
 * the stores, runs the indexer, prints the totals and closes the stores, while run_index only
 * turns arguments into its options.
 */
#include "main/index_command.hpp"

#include <algorithm>
#include <iostream>

#include "engine/stores.hpp"
#include "ingestion/indexer/indexer.hpp"
#include "report/maintenance_report.hpp"
#include "storage/sqlite/chunks.hpp"

namespace lorvane::main {

void index_body(const config_store::AppConfig& config, const ingestion::IndexOptions& options) {
    report::print_index_header(std::cout, config.sqlite_path.string(), config.lance_path.string(),
                               config.tantivy_path.string());
    // Flushed so the paths are visible while the stores open, and also if opening them throws.
    std::cout << std::flush;

    // The callback takes the model name and dimension from the embedder itself, not from the
    // configuration.
    engine::Stores stores = engine::open_stores(
        config, engine::kCommandStores, [&](const providers::EmbeddingProvider& embedder) {
            report::print_embedding_line(std::cout, embedder.model_name(), embedder.dim(),
                                         config.fastembed_cache_dir.string());
            std::cout << std::flush;
        });
    const ingestion::IndexStats stats =
        ingestion::index_pending_chunks(stores.index_stores(), config, options);
    report::print_index_stats(std::cout, stats);
    std::cout << '\n';
    report::print_library_line(std::cout, storage::count_index_stats(stores.store));
    std::cout << std::flush;
    // Comes last because the totals above still read the store. An exception skips this call.
    engine::close_stores(stores, engine::DatabaseClose::Optimize);
}

int run_index(const Invocation& invocation) {
    // An absent --batch gives 64, and --batch 0 is raised to 1 so that a batch is never empty.
    index_body(invocation.config,
               {
                   .limit = arg_usize(invocation.args, "--limit"),
                   .batch_size = std::max<std::uint64_t>(
                       arg_usize(invocation.args, "--batch").value_or(kDefaultBatch), 1),
                   .build_ann_index = true,
               });
    return 0;
}

}  // namespace lorvane::main
