/*
 * Turns the worksheet path and options into a labelling request and runs it with both output
 * streams.
 */
#include "main/label_queries_command.hpp"

#include <iostream>

#include "eval/label_queries.hpp"

namespace lorvane::main {

int run_label_queries(const Invocation& invocation) {
    const Args args = invocation.args;
    eval::LabelQueriesRequest request;
    request.worksheet = invocation.positional;
    if (auto out = arg_value(args, "--out")) {
        request.out = *out;
    }
    // Without --limit the request keeps the default it was built with.
    request.limit = arg_usize(args, "--limit").value_or(request.limit);
    eval::run_label_queries(request, invocation.config, std::cout, std::cerr);
    return 0;
}

}  // namespace lorvane::main
