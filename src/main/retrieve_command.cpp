/*
 * Runs one retrieval for the query and prints it as JSON or as a report. Arguments are read first,
 * then the stores are opened, queried, checked for a warning and closed after the output.
 */
#include "main/retrieve_command.hpp"

#include <iostream>

#include "domain/enums.hpp"
#include "engine/stores.hpp"
#include "main/usage.hpp"
#include "report/envelope.hpp"
#include "report/query_report.hpp"
#include "report/retrieve_json.hpp"
#include "retrieval/pipeline.hpp"
#include "retrieval/recall.hpp"

namespace lorvane::main {

int run_retrieve(const Invocation& invocation) {
    const Args args = invocation.args;
    retrieval::RetrievalOptions options;
    // An absent --k stays empty and passes the check below, while an explicit 0 is refused before
    // any store is opened.
    options.k = arg_usize(args, "--k");
    // An empty final list answers nothing; refuse it as search refuses k = 0.
    if (options.k == 0u)
        return refuse_with_usage("retrieve");
    options.scope = arg_values_csv(args, "--scope");
    options.view = arg_view(args);
    options.allow_retry = true;
    options.mode = retrieval::RecallMode::Hybrid;

    const std::string& query = invocation.positional;
    engine::Stores stores = engine::open_stores(invocation.config, engine::kCommandStores);
    // The result is not const because a warning may be added to it before printing, so both output
    // forms carry that warning.
    retrieval::RetrievalResult result = retrieval::retrieve(
        query, *stores.embedder, stores.retrieval_context(invocation.config), options);
    // Checked here, where it is shown, rather than on every retrieval of every front end.
    if (auto warning = retrieval::vector_table_warning(stores.store, stores.vectors))
        result.warnings.push_back(std::move(*warning));
    if (has_json_flag(args)) {
        report::print_envelope(
            std::cout, report::retrieve_json(query, domain::view_label(options.view), result));
    } else {
        report::print_retrieve_report(std::cout, query, result);
        std::cout << std::flush;
    }
    // Closed only after printing, and skipped if an earlier step throws.
    engine::close_stores(stores, engine::DatabaseClose::Optimize);
    return 0;
}

}  // namespace lorvane::main
