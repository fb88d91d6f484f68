/*
 * Converts evaluated rows into JSON objects and wraps them, in their given order, in an "eval"
 * envelope with the report text as summary.
 */
#include "eval/eval_json.hpp"

namespace lorvane::eval {

nlohmann::json eval_row_json(const EvalRow& row) {
    nlohmann::json out = nlohmann::json::object();
    out["best_vec"] = report::json_f32(row.best_vec);
    out["expect"] = word(row.expect);
    out["final_count"] = row.final_count;
    // Null means the label had no hints, as distinct from false for a missed one. Both branches
    // are json so that the conditional has one type.
    out["hinted_recalled"] =
        row.hinted_recalled ? nlohmann::json(*row.hinted_recalled) : nlohmann::json(nullptr);
    out["id"] = row.id;
    out["question"] = row.question;
    out["status"] = row.status;
    out["top_path"] = report::json_text(row.top_path);
    out["top_title"] = report::json_text(row.top_title);
    return out;
}

report::CliEnvelope eval_json(const std::vector<EvalRow>& rows, std::string_view report) {
    report::CliEnvelope envelope = report::make_envelope("eval");
    nlohmann::json items = nlohmann::json::array();
    for (const EvalRow& row : rows) {
        items.push_back(eval_row_json(row));
    }
    envelope["rows"] = std::move(items);
    envelope["summary"] = report;
    return envelope;
}

}  // namespace lorvane::eval
