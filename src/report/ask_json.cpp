/*
 * Builds the JSON document for an answered question. ask_json starts from make_envelope and adds
 * the answer, its citations, the sources, token usage and timings, leaving the source list to
 * answer_source_json. Citations and sources are built from the same citation list, so a number in
 * one refers to the same entry in the other. Absent optional values become null and their keys
 * stay, which gives readers a fixed set of members.
 */
#include "report/ask_json.hpp"

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "report/retrieve_json.hpp"

namespace lorvane::report {

namespace {

// The conditional needs both branches to have one type, hence the explicit json null.
template <class T>
nlohmann::json json_opt(const std::optional<T>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json citation_json(const prompt::Citation& citation) {
    return {
        {"chunk_id", citation.chunk_id}, {"n", citation.number}, {"source_id", citation.source_id}};
}

nlohmann::json answer_source_json(std::span<const retrieval::ContextSource> sources,
                                  std::span<const prompt::Citation> citations) {
    // The views borrow the ids held by citations, which must stay alive until the loop below ends.
    std::vector<std::pair<std::string_view, std::size_t>> numbers;
    numbers.reserve(citations.size());
    for (const prompt::Citation& c : citations)
        numbers.emplace_back(c.source_id, c.number);

    nlohmann::json out = nlohmann::json::array();
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const retrieval::ContextSource& s = sources[i];
        // Starts as null for each source, so an uncited one does not inherit the previous number.
        // With citations s1 = 1 and s2 = 2, the sources s2 and s3 get n 2 and null, while their
        // index values are 1 and 2.
        nlohmann::json n = nullptr;
        for (const auto& [id, number] : numbers) {
            if (id == s.source_id) {
                n = number;
                // Stopping at the first match makes the earliest citation win when an id is cited
                // more than once.
                break;
            }
        }
        out.push_back({{"bm25", json_f32(s.bm25_score)},
                       {"chars", json_chars(s.chunk_text)},
                       {"doc_time", s.date},
                       {"heading", json_text(s.heading_path)},
                       {"index", i + 1},
                       {"n", std::move(n)},
                       {"path", normalize_slashes(s.source_path)},
                       {"score", json_f64(s.score)},
                       {"similarity", similarity_json(s.vector_distance)},
                       {"source_id", s.source_id},
                       {"stage", s.knowledge_stage},
                       {"text", s.chunk_text},
                       {"title", s.source_title},
                       {"type", s.source_type}});
    }
    return out;
}

CliEnvelope ask_json(const services::AnswerResult& result, std::uint64_t total_ms) {
    CliEnvelope envelope = make_envelope("ask");
    envelope["answer"] = result.answer;
    // Created as an array so that an answer without citations prints [] instead of null.
    nlohmann::json citations = nlohmann::json::array();
    for (const prompt::Citation& c : result.citations)
        citations.push_back(citation_json(c));
    envelope["citations"] = std::move(citations);
    envelope["degrade_reason"] = json_text(result.degrade_reason);
    envelope["error"] = json_text(result.error);
    envelope["evidence"] = retrieval::word(result.evidence);
    envelope["evidence_zh"] = evidence_zh(result.evidence);
    envelope["invalid_citations"] = result.invalid_citations;
    // A default-constructed json is null, so both token counts are null together when no usage was
    // reported, while the llm object itself is still present.
    envelope["llm"] = {
        {"completion_tokens",
         result.usage ? nlohmann::json(result.usage->completion_tokens) : nlohmann::json()},
        {"model", json_text(result.model)},
        {"prompt_tokens",
         result.usage ? nlohmann::json(result.usage->prompt_tokens) : nlohmann::json()},
        {"provider", json_text(result.provider)}};
    envelope["question"] = result.question;
    envelope["result"] = services::word(result.answer_kind);
    envelope["retrieval"] = {{"counts", counts_json(result.counts)},
                             {"extra_queries", result.extra_queries},
                             {"hops", result.hops}};
    envelope["sources"] = answer_source_json(result.sources, result.citations);
    // llm_ms is the one timing here that may be absent, and it then prints as null rather than 0.
    // total_ms comes from the caller and is not summed from the others.
    envelope["timings"] = {{"embed_ms", result.embed_ms},
                           {"llm_ms", json_opt(result.llm_ms)},
                           {"retrieval_ms", result.retrieval_ms},
                           {"total_ms", total_ms}};
    envelope["uncited_source_ids"] = result.uncited_sources;
    return envelope;
}

}  // namespace lorvane::report
