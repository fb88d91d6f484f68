/*
 * Copies the command-line flags into an audit request and runs it with its output going to stdout.
 */
#include "main/audit_queries_command.hpp"

#include <iostream>

#include "eval/audit_queries.hpp"

namespace lorvane::main {

int run_audit_queries(const Invocation& invocation) {
    const Args args = invocation.args;
    eval::AuditQueriesRequest request;
    if (auto audit = arg_value(args, "--audit")) {
        request.audit = *audit;
    }
    // The field serves as its own default: an absent or non-numeric flag keeps the value the
    // request was constructed with.
    request.min_count = arg_usize(args, "--min-count").value_or(request.min_count);
    request.limit = arg_usize(args, "--limit").value_or(request.limit);
    if (auto out = arg_value(args, "--out")) {
        request.out = *out;
    }
    eval::run_audit_queries(request, std::cout);
    return 0;
}

}  // namespace lorvane::main
