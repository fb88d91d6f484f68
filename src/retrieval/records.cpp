#include "retrieval/records.hpp"

#include "domain/utf8.hpp"

namespace lorvane::retrieval {

std::string_view word(RecallMode mode) noexcept {
    switch (mode) {
        case RecallMode::Hybrid:
            return "hybrid";
        case RecallMode::Semantic:
            return "semantic";
        case RecallMode::Keyword:
            return "keyword";
    }
    return "hybrid";
}

std::optional<RecallMode> parse_recall_mode(std::string_view text) {
    const std::string folded = utf8::ascii_lower(utf8::trim(text));
    if (folded.empty() || folded == "hybrid" || folded == "all")
        return RecallMode::Hybrid;
    if (folded == "semantic" || folded == "vector")
        return RecallMode::Semantic;
    if (folded == "keyword" || folded == "bm25")
        return RecallMode::Keyword;
    return std::nullopt;
}

EvidenceThresholds evidence_thresholds(const AppConfig& config) {
    return {config.evidence_vector_strong_max, config.evidence_vector_weak_max,
            config.evidence_bm25_strong_min, config.evidence_bm25_weak_min};
}

std::string_view word(EvidenceStrength strength) noexcept {
    switch (strength) {
        case EvidenceStrength::Found:
            return "found";
        case EvidenceStrength::WeakEvidence:
            return "weak_evidence";
        case EvidenceStrength::NoEvidence:
            return "no_evidence";
    }
    return "no_evidence";
}

EffectiveConfig apply_request_overrides(const RetrievalOptions& options, const AppConfig& shared) {
    EffectiveConfig effective;
    effective.shared_ = &shared;
    if (!options.prefer_opinion && !options.time_decay)
        return effective;
    AppConfig& copy = effective.copy_.emplace(shared);
    if (options.prefer_opinion)
        copy.prefer_opinion = *options.prefer_opinion;
    if (options.time_decay)
        copy.time_decay_enabled = *options.time_decay;
    return effective;
}

}  // namespace lorvane::retrieval
