/*
 * Runs one retrieval for a question and, when its evidence is judged weak, widens it with further
 * queries whose hits are folded into the first result. `first` refers into the returned object, so
 * the second half rewrites that result in place. What gets merged are the hits from before the
 * relevance floor; the floor, the verdict, the diversity cap, expansion and packing are then
 * redone on the merged list. An early return hands back the first hop untouched.
 */
#include "retrieval/two_hop/two_hop.hpp"

#include <algorithm>

#include "retrieval/evidence.hpp"
#include "retrieval/expand/adjacent.hpp"
#include "retrieval/packing.hpp"
#include "retrieval/two_hop/queries.hpp"

namespace lorvane::retrieval {

TwoHopResult two_hop_retrieve(const RetrievalContext& context,
                              const providers::EmbeddingProvider* embedder,
                              const RetrievalOptions& options, std::string_view question,
                              std::span<const float> query_vector) {
    TwoHopResult out;
    out.result = retrieve_with_options(question, query_vector, context, options);
    RetrievalResult& first = out.result;
    if (first.evidence != EvidenceStrength::WeakEvidence || embedder == nullptr ||
        !context.config.two_hop_enabled)
        return out;

    std::vector<std::string> queries =
        build_two_hop_queries(question, first, context.config.two_hop_max_extra);
    if (queries.empty())
        return out;
    const std::vector<providers::Embedding> vectors = embedder->embed(queries);
    // Queries without a vector do not run; they are still reported.
    const std::size_t runs = std::min(queries.size(), vectors.size());

    // Starting from the hits before the floor lets a chunk too weak in one hop still pass on the
    // better scores of another.
    std::vector<RetrievalHit> merged = first.prefloor_hits;
    for (std::size_t i = 0; i < runs; ++i) {
        RetrievalResult hop = retrieve_with_options(queries[i], vectors[i], context, options);
        merged = merge_hits(std::move(merged), std::move(hop.prefloor_hits));
    }

    const EffectiveConfig effective = apply_request_overrides(options, context.config);
    const config_store::AppConfig& config = *effective;
    const EvidenceThresholds thresholds = evidence_thresholds(config);

    // The floor works on a copy, because the full merged list is still needed for the counts and
    // for `prefloor_hits`.
    std::vector<RetrievalHit> hits = merged;
    retain_confident_hits(hits, thresholds);
    // Taken between floor and diversity cap to keep their drops apart: 30 merged hits with 12 left
    // here give 18 dropped by relevance.
    const std::size_t floored = hits.size();
    const EvidenceStrength evidence = evidence_strength(hits, thresholds);
    DiversifiedHits diversified = diversify_hits(std::move(hits), config.max_chunks_per_doc,
                                                 options.k.value_or(config.final_k));
    hits = std::move(diversified.kept);
    // Counted before expansion, so added neighbours show up in `expanded` only.
    const std::size_t final_count = hits.size();
    std::size_t expanded = 0;
    if (config.expansion_enabled)
        expanded = expand_adjacent_chunks(hits, query_vector, config, context.store).added;
    PackedContext packed = pack_context(
        hits, {.max_tokens = config.context_max_tokens, .title_chars = config.embed_title_chars});

    // Plan, retry query, recall counts, tag drops and rerank count stay the first hop's.
    first.after_filter = merged.size();
    first.dropped_by_filter = 0;
    first.dropped_by_relevance = merged.size() - floored;
    first.dropped_by_diversity = diversified.dropped;
    first.final_count = final_count;
    first.expanded = expanded;
    first.evidence = evidence;
    first.prefloor_hits = std::move(merged);
    first.hits = std::move(hits);
    first.context = std::move(packed.text);
    first.sources = std::move(packed.sources);
    first.context_skipped = packed.skipped;

    out.extra_queries = std::move(queries);
    out.trigger = "weak_evidence";
    out.hops = 2;
    return out;
}

}  // namespace lorvane::retrieval
