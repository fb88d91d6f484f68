#pragma once

#include <cstdint>
#include <vector>

#include "config_store/app_config.hpp"
#include "retrieval/records.hpp"

namespace lorvane::retrieval {

// Sets every hit's `score` from its fused score, its document's importance, stage and
// age, and its name score; the list order is left for `sort_hits`.
void adjust_scores(std::vector<RetrievalHit>& hits, const config_store::AppConfig& config,
                   std::int64_t now_ms);

}  // namespace lorvane::retrieval
