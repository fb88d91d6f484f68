#pragma once

#include <string_view>
#include <vector>

#include "eval/eval_row.hpp"
#include "report/envelope.hpp"

namespace lorvane::eval {

// One row's nine members: best_vec, expect, final_count, hinted_recalled, id, question,
// status, top_path, top_title.
nlohmann::json eval_row_json(const EvalRow& row);

// The "eval" document: the rows and the report as its summary.
report::CliEnvelope eval_json(const std::vector<EvalRow>& rows, std::string_view report);

}  // namespace lorvane::eval
