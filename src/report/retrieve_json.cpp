/*
 * Builds the JSON document of the retrieve command. retrieve_json fills an envelope from one
 * retrieval result and leaves the nested parts to plan_json, counts_json and hit_json. Key names
 * and the fixed texts for enum values are what readers of the document depend on, so renaming one
 * changes the output format.
 */
#include "report/retrieve_json.hpp"

#include "domain/enums.hpp"

namespace lorvane::report {

namespace {

std::string_view stage_preference_name(retrieval::StageScope scope) {
    switch (scope) {
        case retrieval::StageScope::NoBoost:
            return "None";
        case retrieval::StageScope::PreferOpinion:
            return "PreferOpinion";
        case retrieval::StageScope::OpinionOnly:
            return "OpinionOnly";
    }
    // Reached only by a value outside the listed enumerators; without it the function could end
    // without returning. The switch has no default, which lets a compiler warn when an enumerator
    // is added.
    return "None";
}

}  // namespace

std::string_view evidence_zh(retrieval::EvidenceStrength evidence) {
    switch (evidence) {
        case retrieval::EvidenceStrength::Found:
            return "强";
        case retrieval::EvidenceStrength::WeakEvidence:
            return "弱";
        case retrieval::EvidenceStrength::NoEvidence:
            return "无";
    }
    // An unlisted value is reported as the weakest level rather than as found evidence.
    return "无";
}

nlohmann::json plan_json(const retrieval::QueryPlan& plan) {
    nlohmann::json out = nlohmann::json::object();
    out["answer_mode"] = word(plan.intent);
    out["exact_terms"] = plan.require;
    out["stage_preference"] = stage_preference_name(plan.stage_scope);
    // The key is written in both cases, with null for no range, so a reader need not test whether
    // it exists.
    if (plan.time_range) {
        // Two pairs that each start with a string make nlohmann build an object here, not an array
        // of arrays.
        out["time_range"] = {{"end_ms", plan.time_range->end_ms},
                             {"start_ms", plan.time_range->start_ms}};
    } else {
        out["time_range"] = nullptr;
    }
    return out;
}

nlohmann::json counts_json(const retrieval::RetrievalCounts& counts) {
    return {{"after_filter", counts.after_filter},
            {"bm25", counts.bm25_count},
            {"dropped_by_diversity", counts.dropped_by_diversity},
            {"dropped_by_filter", counts.dropped_by_filter},
            {"dropped_by_relevance", counts.dropped_by_relevance},
            {"final", counts.final_count},
            {"fused", counts.fused_count},
            {"vector", counts.vector_count}};
}

// Carries the full chunk text, unlike the shortened excerpt of the console report.
nlohmann::json hit_json(std::size_t n, const retrieval::RetrievalHit& hit) {
    return {{"bm25", json_f32(hit.bm25_score)},
            {"chars", json_chars(hit.chunk_text)},
            {"heading", json_text(hit.heading_path)},
            {"n", n},
            {"path", normalize_slashes(hit.source_path)},
            {"score", json_f64(hit.score)},
            {"similarity", similarity_json(hit.vector_distance)},
            {"stage", word(hit.knowledge_stage)},
            {"text", hit.chunk_text},
            {"title", hit.source_title},
            {"type", hit.source_type}};
}

CliEnvelope retrieve_json(std::string_view query, std::string_view view_label,
                          const retrieval::RetrievalResult& result) {
    CliEnvelope envelope = make_envelope("retrieve");
    envelope["counts"] = counts_json(retrieval::counts_of(result));
    envelope["evidence"] = retrieval::word(result.evidence);
    envelope["evidence_zh"] = evidence_zh(result.evidence);
    envelope["plan"] = plan_json(result.plan);
    envelope["query"] = query;
    nlohmann::json sources = nlohmann::json::array();
    // Positions follow the order of result.hits and start at 1, so hits[0] gets "n": 1.
    for (std::size_t i = 0; i < result.hits.size(); ++i)
        sources.push_back(hit_json(i + 1, result.hits[i]));
    // Moved, because the array holds the full text of every hit and is not used again.
    envelope["sources"] = std::move(sources);
    envelope["view"] = view_label;
    // Unlike time_range, this key is added only when there are warnings, so readers must allow for
    // its absence.
    if (!result.warnings.empty())
        envelope["warnings"] = result.warnings;
    return envelope;
}

}  // namespace lorvane::report
