/*
 * Answers a question with ranked, filtered and packed note chunks. `retrieve` embeds the question,
 * and `retrieve_with_options` runs the pipeline once and, when that finds no evidence, possibly
 * again with a reworded question. A run goes from recall through fusion, name matching, hard
 * filters, scoring, reranking, the relevance floor, diversity and expansion to packing. Both runs
 * share one `RunLookups`, so a search whose key has not changed is not repeated. The order of
 * stages matters, as each one works on the hit list left by the one before.
 */
#include "retrieval/pipeline.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "domain/error.hpp"
#include "domain/utf8.hpp"
#include "providers/rerank/reranker.hpp"
#include "retrieval/evidence.hpp"
#include "retrieval/expand/adjacent.hpp"
#include "retrieval/filters.hpp"
#include "retrieval/fusion.hpp"
#include "retrieval/name_match.hpp"
#include "retrieval/ordering.hpp"
#include "retrieval/packing.hpp"
#include "retrieval/recall.hpp"
#include "retrieval/rephrase.hpp"
#include "retrieval/rerank/rerank_step.hpp"
#include "retrieval/scoring.hpp"
#include "retrieval/short_doc/short_doc.hpp"

namespace lorvane::retrieval {

namespace {

std::int64_t now_utc_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Extras are compared in trimmed form with the list as it grows, so " a " and "a" in `extra` add
// one entry. Entries already in the list are left untouched.
void append_unique_trimmed(std::vector<std::string>& list, const std::vector<std::string>& extra) {
    for (const std::string& item : extra) {
        const std::string_view trimmed = domain::utf8::trim(item);
        if (trimmed.empty() || std::find(list.begin(), list.end(), trimmed) != list.end())
            continue;
        list.emplace_back(trimmed);
    }
}

// All conditions must hold. The tags and time range are read from the merged plan, so a
// restriction rules out the retry whether it came from the question or from the request.
bool retry_allowed(const RetrievalResult& first, const RetrievalOptions& options,
                   const config_store::AppConfig& config) {
    return first.evidence == EvidenceStrength::NoEvidence && options.allow_retry &&
           config.auto_retry_enabled && options.mode != RecallMode::Keyword &&
           !first.plan.time_range && first.plan.stage_scope != StageScope::OpinionOnly &&
           first.plan.tags.empty();
}

// The kept value when its key equals `key`, else `run()`, kept under `key`.
template <class Key, class Value, class Run>
Value looked_up(std::optional<RunLookups::Kept<Key, Value>>& kept, Key key, Run run) {
    // Holds one entry, and a different key replaces it. The key must cover everything that can
    // change the outcome of `run` while the lookups live. If `run` throws, the earlier entry stays
    // in place.
    if (!kept || !(kept->key == key))
        kept = RunLookups::Kept<Key, Value>{std::move(key), run()};
    // Returned as a copy: the pipeline goes on to change its hits, and the kept value must stay as
    // loaded for a later run.
    return kept->value;
}

}  // namespace

// Tags and required terms add to what the planner found, a time range replaces the planner's only
// when the request has one, and the scope is always taken from the request.
void merge_request_into_plan(QueryPlan& plan, const RetrievalOptions& options) {
    append_unique_trimmed(plan.tags, options.tags);
    append_unique_trimmed(plan.require, options.require);
    if (options.time_range)
        plan.time_range = options.time_range;
    plan.scope = options.scope;
}

RetrievalResult run_retrieval_pipeline(std::string_view question,
                                       std::span<const float> query_vector,
                                       const RetrievalContext& context,
                                       const RetrievalOptions& options) {
    // Fresh lookups confine reuse to this one call.
    RunLookups lookups;
    return run_retrieval_pipeline(question, query_vector, context, options, lookups);
}

RetrievalResult run_retrieval_pipeline(std::string_view question,
                                       std::span<const float> query_vector,
                                       const RetrievalContext& context,
                                       const RetrievalOptions& options, RunLookups& lookups) {
    // One clock reading serves the planner, the expiry rule and the time decay.
    const std::int64_t now_ms = now_utc_ms();
    RetrievalResult result;
    result.plan = plan_query(question, options.view, now_ms);
    merge_request_into_plan(result.plan, options);

    const EffectiveConfig effective = apply_request_overrides(options, context.config);
    const config_store::AppConfig& config = *effective;
    const EvidenceThresholds thresholds = evidence_thresholds(config);

    std::vector<storage::VectorHit> vector_hits;
    // A retry passes the same vector and options, so its key matches and the vector search is
    // answered from the first run.
    if (options.mode != RecallMode::Keyword) {
        vector_hits =
            looked_up(lookups.vector_hits,
                      RunLookups::VectorKey{{query_vector.begin(), query_vector.end()},
                                            config.vector_recall_k},
                      [&] { return vector_recall(context.vectors, query_vector, config); });
    }
    result.vector_count = vector_hits.size();

    std::vector<storage::bm25::Bm25Hit> bm25_hits;
    if (options.mode != RecallMode::Semantic) {
        // The key is the built query rather than the question, so two wordings that lead to an
        // equal query share one search.
        const storage::bm25::Bm25Query query =
            bm25_recall_query(question, result.plan, config, !options.require.empty());
        bm25_hits = looked_up(lookups.bm25_hits, RunLookups::Bm25Key{query, config.bm25_recall_k},
                              [&] { return bm25_recall(context.bm25, query, config); });
    }
    result.bm25_count = bm25_hits.size();

    const std::vector<FusedCandidate> fused =
        fuse_rrf(vector_hits, bm25_hits, config.vector_weight, config.bm25_weight, config.rrf_k);
    result.fused_count = fused.size();
    // Name matching comes after this exit, so it can add to recalled candidates but cannot produce
    // a result by itself.
    if (fused.empty())
        return result;

    std::vector<RetrievalHit> hits =
        looked_up(lookups.fused_hits, fused, [&] { return load_fused_hits(context.store, fused); });

    const std::vector<std::string> terms = query_terms(question);
    // Name matches join before the hard filter, so notes found by name must meet the same tag,
    // time and scope rules as recalled ones. They also have to be present before scores are
    // adjusted.
    if (config.name_match_enabled && !terms.empty()) {
        merge_name_matches(hits, terms, question, looked_up(lookups.named_notes, terms, [&] {
                               return find_named_notes(context.store, terms);
                           }));
    }

    HardFilterOutcome filtered = apply_hard_filter(std::move(hits), result.plan, now_ms);
    hits = std::move(filtered.kept);
    result.after_filter = hits.size();
    result.dropped_by_filter = filtered.dropped.total();
    result.dropped_by_tags = filtered.dropped.tags;

    adjust_scores(hits, config, now_ms);
    // Merged name hits sit at the end of the list until this sort; reranking and the later cuts
    // start from ranked order.
    sort_hits(hits);

    if (config.rerank_enabled) {
        // Without a reranker handle the sorted order stands.
        if (auto reranker = providers::reranker_handle(config))
            result.reranked = rerank_hits(hits, question, config, std::move(reranker));
    }

    // Copied before the next call removes hits from the list, so the result keeps both views.
    result.prefloor_hits = hits;
    result.dropped_by_relevance = retain_confident_hits(hits, thresholds);
    // Judged on the hits that passed the floor, before diversity shortens the list.
    result.evidence = evidence_strength(hits, thresholds);

    DiversifiedHits diversified = diversify_hits(std::move(hits), config.max_chunks_per_doc,
                                                 options.k.value_or(config.final_k));
    hits = std::move(diversified.kept);
    result.dropped_by_diversity = diversified.dropped;
    // Taken before expansion, so chunks added below appear in `expanded` and not in this count.
    result.final_count = hits.size();
    // Nothing left to cite is no evidence, whatever the hits before the cut showed.
    if (hits.empty())
        result.evidence = EvidenceStrength::NoEvidence;

    if (config.expansion_enabled)
        result.expanded = expand_adjacent_chunks(hits, query_vector, config, context.store).added;
    if (config.short_doc_expand)
        result.expanded += expand_short_docs(hits, context.store, config);

    // Packing reads `hits`, so it must finish before they are moved into the result; expansion
    // comes first so that added text is packed and counted against the token budget.
    PackedContext packed = pack_context(
        hits, {.max_tokens = config.context_max_tokens, .title_chars = config.embed_title_chars});
    result.hits = std::move(hits);
    result.context = std::move(packed.text);
    result.sources = std::move(packed.sources);
    result.context_skipped = packed.skipped;
    return result;
}

// Runs at most twice. The second run searches keywords and names with the reworded question but
// keeps the original vector, and it replaces the first only if it finds evidence.
RetrievalResult retrieve_with_options(std::string_view question,
                                      std::span<const float> query_vector,
                                      const RetrievalContext& context,
                                      const RetrievalOptions& options) {
    RunLookups lookups;
    RetrievalResult first =
        run_retrieval_pipeline(question, query_vector, context, options, lookups);
    if (!retry_allowed(first, options, context.config))
        return first;
    const std::optional<std::string> retry = retry_query(question);
    if (!retry)
        return first;
    RetrievalResult second =
        run_retrieval_pipeline(*retry, query_vector, context, options, lookups);
    if (second.evidence == EvidenceStrength::NoEvidence)
        return first;
    // The caller sees the plan of the question as asked; the reworded text is reported separately.
    second.plan = std::move(first.plan);
    second.retry_query_used = *retry;
    return second;
}

providers::Embedding embed_question(const providers::EmbeddingProvider& embedder,
                                    std::string_view question) {
    const std::vector<std::string> texts = {std::string(question)};
    std::vector<providers::Embedding> vectors = embedder.embed(texts);
    // Taking the front of an empty vector is undefined behaviour, so an empty reply becomes a
    // provider error.
    if (vectors.empty())
        throw domain::AppError::provider("embedding 返回为空");
    return std::move(vectors.front());
}

// The question is embedded before any search, whatever the recall mode, so an embedding error ends
// the call. Callers that already hold a vector can use `retrieve_with_options`.
RetrievalResult retrieve(std::string_view question, const providers::EmbeddingProvider& embedder,
                         const RetrievalContext& context, const RetrievalOptions& options) {
    return retrieve_with_options(question, embed_question(embedder, question), context, options);
}

}  // namespace lorvane::retrieval
