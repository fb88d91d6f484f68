#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "eval/worksheet.hpp"
#include "providers/embedding/embedding_provider.hpp"
#include "retrieval/pipeline.hpp"
#include "retrieval/records.hpp"

// `label-queries`: the current retriever's guess for every worksheet question, written as
// a labels draft whose every note starts with AUTO until a person has checked it.
namespace lorvane::eval {

struct LabelQueriesRequest {
    std::string worksheet;  // as typed
    std::optional<std::filesystem::path> out;
    std::uint64_t limit = 50;
};

// The worksheet read and cut to the rows this run labels.
struct LabelQueriesJob {
    LabelQueriesRequest request;
    std::vector<WorksheetRow> rows;
    std::size_t worksheet_rows = 0;
};

// The draft row of one question from its retrieval: the evidence as the expectation, the
// first hit's path as the hint, and the AUTO note with that hit's scores.
LabelDraftRow draft_row(const std::string& question, const retrieval::RetrievalResult& result);

// Refuses an --out that is the worksheet, reads the worksheet and prints the header on
// `out`. Runs before any store is opened.
LabelQueriesJob start_label_queries(const LabelQueriesRequest& request, std::ostream& out);

// Retrieves every row one after another on the stores given, with its progress on `err`,
// then writes or prints the draft.
void finish_label_queries(const LabelQueriesJob& job, const retrieval::RetrievalContext& context,
                          const providers::EmbeddingProvider& embedder, std::ostream& out,
                          std::ostream& err);

}  // namespace lorvane::eval
