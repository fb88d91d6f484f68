#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "report/envelope.hpp"
#include "retrieval/planner/planner.hpp"
#include "retrieval/records.hpp"

namespace lorvane::report {

// "强", "弱" or "无".
std::string_view evidence_zh(retrieval::EvidenceStrength evidence);

// {"answer_mode", "exact_terms", "stage_preference", "time_range"}.
nlohmann::json plan_json(const retrieval::QueryPlan& plan);

// The eight retrieval counters.
nlohmann::json counts_json(const retrieval::RetrievalCounts& counts);

// One final hit at its 1-based position.
nlohmann::json hit_json(std::size_t n, const retrieval::RetrievalHit& hit);

// The "retrieve" document.
CliEnvelope retrieve_json(std::string_view query, std::string_view view_label,
                          const retrieval::RetrievalResult& result);

}  // namespace lorvane::report
