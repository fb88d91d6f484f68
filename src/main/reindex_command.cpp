/*
 * Rebuilds the derived indexes, printing each stage as it is reported, then the statistics and
 * library totals. The stores that the rebuild opens are reused for the totals and closed at the
 * end.
 */
#include "main/reindex_command.hpp"

#include <iostream>
#include <optional>

#include "engine/reindex.hpp"
#include "report/maintenance_report.hpp"
#include "storage/sqlite/chunks.hpp"

namespace lorvane::main {

int run_reindex(const Invocation& invocation) {
    const config_store::AppConfig& config = invocation.config;
    report::print_reindex_header(std::cout, config.lance_path.string(),
                                 config.tantivy_path.string());
    std::cout << std::flush;

    // Left empty for the reindex to fill; the dereferences below rely on that.
    std::optional<engine::Stores> stores;
    // The callbacks run during the rebuild, so their lines appear between the header and the
    // statistics.
    const engine::ReindexResult result = engine::reindex(
        config, stores,
        {.reset = [](std::uint64_t reset) { report::print_reindex_reset(std::cout, reset); },
         .deleted =
             [](const std::filesystem::path& folder) {
                 report::print_reindex_deleted(std::cout, folder.string());
             }});
    report::print_reindex_stats(std::cout, result.stats);
    report::print_library_line(std::cout, storage::count_index_stats(stores->store));
    std::cout << std::flush;
    engine::close_stores(*stores, engine::DatabaseClose::Optimize);
    return 0;
}

}  // namespace lorvane::main
