#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "eval/labels.hpp"
#include "retrieval/records.hpp"

// The measurement of one labelled question.
namespace lorvane::eval {

struct EvalRow {
    std::string id;
    std::string question;
    LabelExpect expect = LabelExpect::Answer;
    std::string status;              // "found", "weak_evidence", "no_evidence"
    std::optional<float> best_vec;   // smallest distance before the floor
    std::optional<float> best_bm25;  // largest BM25 score before the floor
    std::size_t hints_total = 0;
    std::size_t hints_scored = 0;                // hints met before the floor
    std::size_t hints_final = 0;                 // hints met by a final hit
    std::optional<std::size_t> hint_rank_final;  // best 1-based final position of a hint
    std::optional<bool> hinted_recalled;         // none without hints
    std::size_t final_count = 0;
    std::size_t prefloor = 0;
    std::optional<std::string> top_path;
    std::optional<std::string> top_title;
    std::optional<std::string> rewritten;  // the semantic retry's query
    std::optional<std::string> note;
    bool operator==(const EvalRow&) const = default;
};

// The row of one label from its retrieval: scores and the top candidate from the
// candidates as they entered the relevance floor, hint counts from those and the final
// hits.
EvalRow build_eval_row(const EvalLabel& label, const retrieval::RetrievalResult& result);

// The rows TSV: one header line, then one line per row in order, free-text fields cleaned
// of tabs and line breaks.
std::string write_eval_rows(const std::vector<EvalRow>& rows);

}  // namespace lorvane::eval
