/*
 * Computes a hit's final score as its fused score times three factors, plus a small bonus for a
 * matching name. The factors stand for importance, knowledge stage and file age. Since the result
 * replaces score, this has to run before reranking, whose boost it would otherwise wipe out.
 */
#include "retrieval/scoring.hpp"

#include <algorithm>
#include <cmath>

namespace lorvane::retrieval {
namespace {

constexpr double kDayMs = 86'400'000.0;

// Importance 1, 3 and 5 give 1.0, 1.075 and 1.15; values outside 1 to 5 count as the nearer end.
double importance_factor(std::int64_t importance) {
    const auto clamped = std::clamp<std::int64_t>(importance, 1, 5);
    return 1.0 + 0.15 * static_cast<double>(clamped - 1) / 4.0;
}

double stage_factor(domain::KnowledgeStage stage, bool prefer_opinion) {
    if (!prefer_opinion)
        return 1.0;
    switch (stage) {
        case domain::KnowledgeStage::Opinion:
            return 1.2;
        case domain::KnowledgeStage::Digest:
            return 1.1;
        case domain::KnowledgeStage::Raw:
            return 1.0;
    }
    return 1.0;
}

double time_factor(std::int64_t mtime_ms, const config_store::AppConfig& config,
                   std::int64_t now_ms) {
    if (!config.time_decay_enabled)
        return 1.0;
    // Written as a negation so that NaN is caught along with zero and negative values; the result
    // equals that of a brand-new file.
    if (!(config.time_decay_half_life > 0.0))
        return 1.1;
    // In doubles: an extreme file time must not overflow the difference.
    const double age_ms = static_cast<double>(now_ms) - static_cast<double>(mtime_ms);
    const double age_days = age_ms > 0.0 ? age_ms / kDayMs : 0.0;
    // Falls from 1.1 at age 0 towards 0.9. At an age equal to the setting it is 0.9 + 0.2/e, about
    // 0.974.
    return 0.9 + 0.2 * std::exp(-age_days / config.time_decay_half_life);
}

}  // namespace

void adjust_scores(std::vector<RetrievalHit>& hits, const config_store::AppConfig& config,
                   std::int64_t now_ms) {
    for (RetrievalHit& hit : hits) {
        // Added after the factors, so it is worth at most 0.03 whatever they are.
        const double name_bonus = 0.03 * std::clamp(hit.name_score, 0.0, 1.0);
        hit.score = importance_factor(hit.importance) *
                        stage_factor(hit.knowledge_stage, config.prefer_opinion) *
                        time_factor(hit.doc_mtime_ms, config, now_ms) * hit.rrf +
                    name_bonus;
    }
}

}  // namespace lorvane::retrieval
