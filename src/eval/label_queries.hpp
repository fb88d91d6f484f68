#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "config_store/app_config.hpp"
#include "eval/worksheet.hpp"
#include "retrieval/records.hpp"

// `label-queries`: the current retriever's guess for every worksheet question, written as
// a labels draft whose every note starts with AUTO until a person has checked it.
namespace lorvane::eval {

struct LabelQueriesRequest {
    std::string worksheet;  // as typed
    std::optional<std::filesystem::path> out;
    std::uint64_t limit = 50;
};

// The draft row of one question from its retrieval: the evidence as the expectation, the
// first hit's path as the hint, and the AUTO note with that hit's scores.
LabelDraftRow draft_row(const std::string& question, const retrieval::RetrievalResult& result);

// Refuses an --out that is the worksheet and reads it before any store is opened, prints
// the header on `out`, then opens the stores as a command does, retrieves every row one
// after another with its progress on `err`, writes or prints the draft and closes the
// stores.
void run_label_queries(const LabelQueriesRequest& request, const config_store::AppConfig& config,
                       std::ostream& out, std::ostream& err);

}  // namespace lorvane::eval
