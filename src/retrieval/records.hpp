#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config_store/app_config.hpp"
#include "domain/enums.hpp"
#include "retrieval/planner/planner.hpp"
#include "storage/sqlite/rows.hpp"

namespace lorvane::retrieval {

// Which recall lists a request runs.
enum class RecallMode { Hybrid, Semantic, Keyword };

// "hybrid", "semantic", "keyword".
std::string_view word(RecallMode mode) noexcept;

// Trims, folds ASCII letters; "" gives Hybrid, hybrid/all, semantic/vector and
// keyword/bm25 give their mode, anything else none.
std::optional<RecallMode> parse_recall_mode(std::string_view text);

// One retrieval request.
struct RetrievalOptions {
    std::optional<std::size_t> k;  // none: FINAL_K
    std::optional<TimeRange> time_range;
    std::vector<std::string> tags;
    std::vector<std::string> scope;
    std::vector<std::string> require;
    bool allow_retry = false;
    std::optional<bool> prefer_opinion;
    std::optional<bool> time_decay;
    RecallMode mode = RecallMode::Hybrid;
    domain::RetrievalView view = domain::RetrievalView::All;
};

// One entry of the fused recall list.
struct FusedCandidate {
    std::string chunk_id;
    std::optional<std::size_t> vector_rank;  // 1-based
    std::optional<float> vector_distance;
    std::optional<std::size_t> bm25_rank;  // 1-based
    std::optional<float> bm25_score;
    double rrf = 0.0;
    bool operator==(const FusedCandidate&) const = default;
};

// One ranked chunk with the fields of its document.
struct RetrievalHit {
    std::string chunk_id;
    std::string doc_id;
    std::string source_title;
    std::string source_path;
    std::optional<std::string> source_uri;
    std::string source_type;
    domain::KnowledgeStage knowledge_stage = domain::KnowledgeStage::Raw;
    domain::Lifecycle doc_lifecycle = domain::Lifecycle::Active;
    // The chunk's own lifecycle: a replaced version of an edited note is not active
    // although its document is.
    domain::Lifecycle chunk_lifecycle = domain::Lifecycle::Active;
    std::int64_t importance = 0;
    std::optional<std::string> expire_at;
    std::vector<std::string> tags;
    std::int64_t doc_mtime_ms = 0;
    std::string chunk_text;
    std::optional<std::string> heading_path;
    std::optional<std::int64_t> start_char;
    std::optional<std::int64_t> end_char;
    std::optional<std::size_t> vector_rank;
    std::optional<float> vector_distance;
    std::optional<std::size_t> bm25_rank;
    std::optional<float> bm25_score;
    double name_score = 0.0;
    double rrf = 0.0;
    double score = 0.0;
};

// One block of the packed context.
struct ContextSource {
    std::string source_id;
    std::string chunk_id;
    std::string doc_id;
    std::string source_title;
    std::string source_path;
    std::optional<std::string> source_uri;
    std::string source_type;
    std::string knowledge_stage;
    std::int64_t importance = 0;
    std::vector<std::string> tags;
    std::optional<std::string> heading_path;
    std::string date;
    std::string modified_at;
    std::string chunk_text;
    std::optional<float> vector_distance;
    std::optional<float> bm25_score;
    double score = 0.0;
};

// The evidence settings of one run, in the units of the recall lists.
struct EvidenceThresholds {
    float vector_strong_max = 0.71f;
    float vector_weak_max = 0.90f;
    float bm25_strong_min = 50.0f;
    float bm25_weak_min = 25.5f;
};

EvidenceThresholds evidence_thresholds(const config_store::AppConfig& config);

enum class EvidenceStrength { Found, WeakEvidence, NoEvidence };

// "found", "weak_evidence", "no_evidence".
std::string_view word(EvidenceStrength strength) noexcept;

// The outcome of one retrieval; owns every list and text.
struct RetrievalResult {
    QueryPlan plan;
    std::size_t vector_count = 0;
    std::size_t bm25_count = 0;
    std::size_t fused_count = 0;
    std::size_t after_filter = 0;
    std::size_t dropped_by_filter = 0;
    std::size_t dropped_by_tags = 0;
    std::size_t reranked = 0;
    std::size_t dropped_by_relevance = 0;
    std::size_t dropped_by_diversity = 0;
    std::size_t final_count = 0;
    std::size_t expanded = 0;
    EvidenceStrength evidence = EvidenceStrength::NoEvidence;
    std::vector<RetrievalHit> prefloor_hits;
    std::vector<RetrievalHit> hits;
    std::string context;
    std::vector<ContextSource> sources;
    std::size_t context_skipped = 0;
    std::optional<std::string> retry_query_used;
    std::vector<std::string> warnings;  // what the user must know about the stores searched
};

// The counters of a result, for the records that keep them apart from its lists.
struct RetrievalCounts {
    std::size_t vector_count = 0;
    std::size_t bm25_count = 0;
    std::size_t fused_count = 0;
    std::size_t after_filter = 0;
    std::size_t dropped_by_filter = 0;
    std::size_t dropped_by_tags = 0;
    std::size_t dropped_by_relevance = 0;
    std::size_t expanded = 0;
    std::size_t reranked = 0;
    std::size_t dropped_by_diversity = 0;
    std::size_t final_count = 0;

    bool operator==(const RetrievalCounts&) const = default;
};

RetrievalCounts counts_of(const retrieval::RetrievalResult& result);

// The configuration one run reads: the shared one, or a copy carrying the request's
// overrides. Borrows `shared` when nothing is overridden, so it must outlive the run.
class EffectiveConfig {
  public:
    const config_store::AppConfig& get() const { return copy_ ? *copy_ : *shared_; }
    const config_store::AppConfig& operator*() const { return get(); }
    const config_store::AppConfig* operator->() const { return &get(); }
    bool is_copy() const { return copy_.has_value(); }

  private:
    friend EffectiveConfig apply_request_overrides(const RetrievalOptions&,
                                                   const config_store::AppConfig&);
    const config_store::AppConfig* shared_ = nullptr;
    std::optional<config_store::AppConfig> copy_;
};

EffectiveConfig apply_request_overrides(const RetrievalOptions& options,
                                        const config_store::AppConfig& shared);

// A hit of a stored row, without scores: the stage falls back to raw and the document's
// lifecycle to active when their words do not parse.
RetrievalHit build_hit(const storage::ChunkHit& row);
// `build_hit` with the candidate's ranks and recall scores; `rrf` and `score` are its rrf.
RetrievalHit build_scored_hit(const storage::ChunkHit& row, const FusedCandidate& candidate);

}  // namespace lorvane::retrieval
