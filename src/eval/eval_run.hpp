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

// "\r  进度 {done}/{total}" on `err` after every fifth row and the last.
void print_progress(std::size_t done, std::size_t total, std::ostream& err);

// Refuses an --out that is the labels file and reads the labels whole before any store is
// opened, prints the header (not with --json), opens the stores as a command does,
// evaluates the labels one after another with the progress on `err`, prints the report
// or the JSON document, writes or prints the rows and closes the stores.
void run_eval(const EvalRequest& request, const config_store::AppConfig& config, std::ostream& out,
              std::ostream& err);

}  // namespace lorvane::eval
