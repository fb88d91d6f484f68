#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "config_store/app_config.hpp"
#include "providers/rerank/reranker.hpp"
#include "retrieval/records.hpp"

namespace lorvane::retrieval {

// Characters of a chunk handed to the reranker.
inline constexpr std::size_t kRerankDocumentChars = 2000;

// Lets the reranker raise the scores of the first RERANK_CANDIDATES hits of the sorted
// list, on the blocking pool, then sorts again. Returns the number of candidates
// rescored: 0 when the scores did not come one per candidate (logged, list unchanged).
// Throws the reranker's AppError, or Provider "重排任务失败: ..." when the task itself
// failed.
std::size_t rerank_hits(std::vector<RetrievalHit>& hits, std::string_view question,
                        const config_store::AppConfig& config,
                        std::shared_ptr<const providers::Reranker> reranker);

// Multiplies each of the first `scores.size()` hits' score by 1 + weight × its min-max
// normalised rerank score (0.5 when the scores are all but equal), then sorts the list.
void apply_rerank_scores(std::vector<RetrievalHit>& hits, std::span<const float> scores,
                         double weight);

}  // namespace lorvane::retrieval
