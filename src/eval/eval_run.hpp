#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "config_store/app_config.hpp"
#include "domain/enums.hpp"
#include "eval/labels.hpp"
#include "providers/embedding/embedding_provider.hpp"
#include "retrieval/pipeline.hpp"

// `eval`: every labelled question through the two-hop retrieval that answers use, one row
// per question, and the summary report with its threshold calibration.
namespace lorvane::eval {

struct EvalRequest {
    std::string labels;  // as typed
    domain::RetrievalView view = domain::RetrievalView::All;
    std::optional<std::size_t> k;
    std::optional<std::filesystem::path> out;
    std::uint64_t top = 10;
    bool json = false;
};

struct EvalJob {
    EvalRequest request;
    std::vector<EvalLabel> labels;
};

// "\r  进度 {done}/{total}" on `err` after every fifth row and the last.
void print_progress(std::size_t done, std::size_t total, std::ostream& err);

// Refuses an --out that is the labels file, reads the labels whole and, without --json,
// prints the header. Runs before any store is opened.
EvalJob start_eval(const EvalRequest& request, std::ostream& out);

// Evaluates the labels one after another on the stores given, then prints the report (or
// the JSON document) and writes or prints the rows.
void finish_eval(const EvalJob& job, const retrieval::RetrievalContext& context,
                 const providers::EmbeddingProvider& embedder, std::ostream& out,
                 std::ostream& err);

}  // namespace lorvane::eval
