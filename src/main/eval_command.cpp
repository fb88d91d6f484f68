/*
 * Builds an evaluation request from the command line and passes it to the evaluation run with both
 * output streams. Options left out keep the request's own defaults.
 */
#include "main/eval_command.hpp"

#include <iostream>

#include "eval/eval_run.hpp"
#include "main/usage.hpp"

namespace lorvane::main {

int run_eval(const Invocation& invocation) {
    const Args args = invocation.args;
    eval::EvalRequest request;
    request.labels = invocation.positional;
    request.view = arg_view(args);
    // An absent --k leaves this empty, which is not equal to 0 and so passes the check below.
    request.k = arg_usize(args, "--k");
    // Scoring against an empty list would mark every row no_evidence.
    if (request.k == 0u)
        return refuse_with_usage("eval");
    if (auto out = arg_value(args, "--out")) {
        request.out = *out;
    }
    request.top = arg_usize(args, "--top").value_or(request.top);
    request.json = has_json_flag(args);
    eval::run_eval(request, invocation.config, std::cout, std::cerr);
    return 0;
}

}  // namespace lorvane::main
