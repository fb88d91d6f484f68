/*
 * Reduces one label and its retrieval result to a flat row, and prints rows as tab-separated text.
 * build_eval_row takes the best scores and the top entry from the candidates before the floor,
 * then matches each hint against both those candidates and the final hits. The gap between the two
 * hint counts shows what was lost after recall.
 */
#include "eval/eval_row.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "eval/text.hpp"

namespace lorvane::eval {

namespace {

// 1-based position of the first hit whose path matches the hint.
std::optional<std::size_t> first_match(const std::vector<retrieval::RetrievalHit>& hits,
                                       const std::string& hint) {
    for (std::size_t i = 0; i < hits.size(); ++i) {
        if (path_matches_hint(hits[i].source_path, hint)) {
            return i + 1;
        }
    }
    return std::nullopt;
}

// Infinity is the starting value of the best-score search, so here it means that no candidate had
// a reading.
std::optional<float> finite(float value) {
    return std::isinf(value) ? std::nullopt : std::optional<float>(value);
}

std::string fixed4(const std::optional<float>& value) {
    return value ? fmt::format("{:.4f}", *value) : std::string();
}

// An absent rank prints as an empty field, which keeps it apart from a number.
std::string decimal(const std::optional<std::size_t>& value) {
    return value ? std::to_string(*value) : std::string();
}

}  // namespace

EvalRow build_eval_row(const EvalLabel& label, const retrieval::RetrievalResult& result) {
    const std::vector<retrieval::RetrievalHit>& candidates = result.prefloor_hits;
    EvalRow row;
    row.id = label.id;
    row.question = label.question;
    row.expect = label.expect;
    row.status = std::string(retrieval::word(result.evidence));

    // Smaller distances and larger scores are better, hence the opposite starting values. The two
    // bests may come from different candidates.
    float best_vec = std::numeric_limits<float>::infinity();
    float best_bm25 = -std::numeric_limits<float>::infinity();
    for (const retrieval::RetrievalHit& hit : candidates) {
        if (hit.vector_distance && !std::isnan(*hit.vector_distance)) {
            best_vec = std::min(best_vec, *hit.vector_distance);
        }
        if (hit.bm25_score && !std::isnan(*hit.bm25_score)) {
            best_bm25 = std::max(best_bm25, *hit.bm25_score);
        }
    }
    row.best_vec = finite(best_vec);
    row.best_bm25 = finite(best_bm25);

    const std::vector<std::string> hints = split_source_hints(label);
    row.hints_total = hints.size();
    for (const std::string& hint : hints) {
        if (first_match(candidates, hint)) {
            ++row.hints_scored;
        }
        if (const auto rank = first_match(result.hits, hint)) {
            ++row.hints_final;
            // Keeps the best rank over all hints: hints found at positions 3 and 1 leave 1.
            if (!row.hint_rank_final || *rank < *row.hint_rank_final) {
                row.hint_rank_final = rank;
            }
        }
    }
    if (!hints.empty()) {
        // True only when every hint was met: one of two gives false. Without hints it stays empty,
        // since 0 == 0 would otherwise claim success.
        row.hinted_recalled = row.hints_scored == row.hints_total;
    }

    row.final_count = result.final_count;
    row.prefloor = candidates.size();
    if (!candidates.empty()) {
        // Taken from the first candidate in retrieval order, which need not be the one that
        // supplied the best distance or score.
        row.top_path = candidates.front().source_path;
        row.top_title = candidates.front().source_title;
    }
    row.rewritten = result.retry_query_used;
    row.note = label.note;
    return row;
}

// The header names and the format arguments must stay in the same order, as nothing ties them
// together. The title and the note are not written.
std::string write_eval_rows(const std::vector<EvalRow>& rows) {
    std::string out =
        "id\texpect\tstatus\tbest_vec\tbest_bm25\thinted_recalled\thints_total\thints_scored\t"
        "hints_final\thint_rank_final\tfinal\tprefloor\ttop_path\tquestion\trewritten\n";
    for (const EvalRow& row : rows) {
        // Three outcomes: all hints met, some hint missing, or an empty field for a row without
        // hints.
        const std::string recalled =
            row.hinted_recalled ? (*row.hinted_recalled ? "yes" : "NO") : "";
        out += fmt::format(
            "{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", clean_tsv_field(row.id),
            word(row.expect), row.status, fixed4(row.best_vec), fixed4(row.best_bm25), recalled,
            row.hints_total, row.hints_scored, row.hints_final, decimal(row.hint_rank_final),
            row.final_count, row.prefloor, clean_tsv_field(row.top_path.value_or("")),
            clean_tsv_field(row.question), clean_tsv_field(row.rewritten.value_or("")));
    }
    return out;
}

}  // namespace lorvane::eval
