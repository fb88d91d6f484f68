#pragma once

#include "main/command_table.hpp"

namespace lorvane::main {

// `label-queries <worksheet.tsv> [--out draft.tsv] [--limit N]`: the retriever's AUTO
// draft of labels for a worksheet.
int run_label_queries(const Invocation& invocation);

}  // namespace lorvane::main
