#pragma once

#include "main/commands.hpp"

// The retrieval evaluation: worksheets from the audit log, label drafts, the eval run.
namespace lorvane::main {

// `audit-queries [--audit path] [--min-count N] [--limit N] [--out file.tsv]`
int run_audit_queries(const Invocation& invocation);
// `label-queries <worksheet.tsv> [--out draft.tsv] [--limit N]`
int run_label_queries(const Invocation& invocation);
// `eval <labels.tsv> [--view V] [--k N] [--out report.tsv] [--top N] [--json]`
int run_eval(const Invocation& invocation);

}  // namespace lorvane::main
