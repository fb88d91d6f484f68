#include <iostream>

#include "eval/label_queries.hpp"
#include "main/eval_commands.hpp"
#include "main/query_stores.hpp"

namespace lorvane::main {

int run_label_queries(const Invocation& invocation) {
    const Args args = invocation.args;
    eval::LabelQueriesRequest request;
    request.worksheet = invocation.positional;
    if (auto out = arg_value(args, "--out")) {
        request.out = *out;
    }
    request.limit = arg_usize(args, "--limit").value_or(request.limit);

    const eval::LabelQueriesJob job = eval::start_label_queries(request, std::cout);
    QueryStores stores = open_query_stores(invocation.config);
    eval::finish_label_queries(job, stores.context(invocation.config), *stores.embedder, std::cout,
                               std::cerr);
    close_query_stores(stores);
    return 0;
}

}  // namespace lorvane::main
