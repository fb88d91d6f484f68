/*
 * Turns requests, settings and stored rows into the records a retrieval run works with, and enums
 * into their words. A request's mode text becomes an enum, its overrides decide which
 * configuration the run reads, and a stored row together with a fused candidate becomes a hit. The
 * counters of a finished result can be copied out on their own. Nothing is kept between calls, but
 * an EffectiveConfig may point into the caller's configuration.
 */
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
    // Reached only by a value outside the enumerators. Without a default label, compilers that
    // check switches can report a newly added mode.
    return "hybrid";
}

std::optional<RecallMode> parse_recall_mode(std::string_view text) {
    const std::string folded = domain::utf8::ascii_lower(domain::utf8::trim(text));
    // Trimming comes first, so text made of blanks alone also means Hybrid, and " BM25 " folds to
    // "bm25" and gives Keyword.
    if (folded.empty() || folded == "hybrid" || folded == "all")
        return RecallMode::Hybrid;
    if (folded == "semantic" || folded == "vector")
        return RecallMode::Semantic;
    if (folded == "keyword" || folded == "bm25")
        return RecallMode::Keyword;
    return std::nullopt;
}

EvidenceThresholds evidence_thresholds(const config_store::AppConfig& config) {
    // Filled by position in the field order of EvidenceThresholds; two swapped values of the same
    // type would still compile.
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

EffectiveConfig apply_request_overrides(const RetrievalOptions& options,
                                        const config_store::AppConfig& shared) {
    EffectiveConfig effective;
    effective.shared_ = &shared;
    // Tests whether an override is present, not its value: a request that sets prefer_opinion to
    // false still gets a copy.
    if (!options.prefer_opinion && !options.time_decay)
        return effective;
    // From here on get() returns the copy, so the shared configuration stays unchanged for other
    // runs. An option the request left out keeps the shared value.
    config_store::AppConfig& copy = effective.copy_.emplace(shared);
    if (options.prefer_opinion)
        copy.prefer_opinion = *options.prefer_opinion;
    if (options.time_decay)
        copy.time_decay_enabled = *options.time_decay;
    return effective;
}

RetrievalHit build_hit(const storage::ChunkHit& row) {
    RetrievalHit hit;
    hit.chunk_id = row.chunk.chunk_id;
    hit.doc_id = row.chunk.doc_id;
    hit.source_title = row.source_title;
    hit.source_path = row.source_path;
    hit.source_uri = row.source_uri;
    hit.source_type = row.source_type;
    hit.knowledge_stage =
        domain::parse_knowledge_stage(row.knowledge_stage).value_or(domain::KnowledgeStage::Raw);
    hit.doc_lifecycle =
        domain::parse_lifecycle(row.doc_lifecycle).value_or(domain::Lifecycle::Active);
    hit.chunk_lifecycle = row.chunk_lifecycle;
    hit.importance = row.importance;
    hit.expire_at = row.expire_at;
    hit.tags = row.tags;
    hit.doc_mtime_ms = row.doc_mtime_ms;
    hit.chunk_text = row.chunk.chunk_text;
    hit.heading_path = row.chunk.heading_path;
    hit.start_char = row.chunk.start_char;
    hit.end_char = row.chunk.end_char;
    return hit;
}

RetrievalHit build_scored_hit(const storage::ChunkHit& row, const FusedCandidate& candidate) {
    RetrievalHit hit = build_hit(row);
    hit.vector_rank = candidate.vector_rank;
    hit.vector_distance = candidate.vector_distance;
    hit.bm25_rank = candidate.bm25_rank;
    hit.bm25_score = candidate.bm25_score;
    hit.rrf = candidate.rrf;
    // A starting value: adjust_scores later computes score anew from rrf.
    hit.score = candidate.rrf;
    return hit;
}

RetrievalCounts counts_of(const RetrievalResult& r) {
    // Positional again, in the order of RetrievalCounts, which differs from that of
    // RetrievalResult: there reranked comes before dropped_by_relevance and expanded comes last.
    return {r.vector_count,      r.bm25_count,           r.fused_count,          r.after_filter,
            r.dropped_by_filter, r.dropped_by_tags,      r.dropped_by_relevance, r.expanded,
            r.reranked,          r.dropped_by_diversity, r.final_count};
}

}  // namespace lorvane::retrieval
