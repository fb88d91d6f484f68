#pragma once

#include "main/command_table.hpp"

namespace lorvane::main {

// `eval <labels.tsv> [--view V] [--k N] [--out report.tsv] [--top N] [--json]`: the labelled
// questions retrieved, one row each, and the report with its threshold calibration.
int run_eval(const Invocation& invocation);

}  // namespace lorvane::main
