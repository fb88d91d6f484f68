/*
 * Turns one retrieval result into the two answers of a search, a JSON object and a text report.
 * Both go through the same helpers for line numbers, snippets, similarity and suggestions, so they
 * agree on each hit. Line numbers come from the note files as they are now: the first hit in a
 * note makes the cache read it, and later lookups with the same cache reuse its line starts. The
 * caller passes that cache in, with its vault folder set.
 */
#include "mcp/search_hits.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "domain/enums.hpp"
#include "domain/utf8.hpp"
#include "ingestion/vault/note_file.hpp"
#include "retrieval/rephrase.hpp"

namespace lorvane::mcp {

namespace {

using nlohmann::json;

// A note that is no longer a readable regular file (gone, a folder now, a FIFO) has no
// lines; it never fails or blocks the search.
std::optional<std::vector<std::int64_t>> read_line_starts(const std::filesystem::path& file) {
    // Offsets are counted in characters, so a text that is not valid UTF-8 is given up here;
    // counting its lead bytes would mean nothing.
    const ingestion::FileBytes read = ingestion::read_note_bytes(file);
    if (!read.error.empty() || !domain::utf8::is_valid(read.bytes)) {
        return std::nullopt;
    }
    const std::string& text = read.bytes;
    std::vector<std::int64_t> starts{0};
    std::int64_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Count lead bytes only: every scalar value has exactly one.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            ++chars;
        }
        if (text[i] == '\n') {
            // The newline is already counted, so this is the offset of the character after it:
            // "ab\ncd" gives the starts 0 and 3. A final newline adds a last, empty line.
            starts.push_back(chars);
        }
    }
    return starts;
}

// The similarity of a distance, in 32 bits as the distance itself.
std::optional<float> similarity_of(const std::optional<float>& distance) {
    if (!distance) {
        return std::nullopt;
    }
    // Distance 0.25 gives 0.75, and a distance above 1 gives 0 instead of a negative value. NaN
    // passes through both comparisons and becomes null in the JSON object.
    return std::min(std::max(1.0f - *distance, 0.0f), 1.0f);
}

// JSON has no NaN or infinity, so these become null just like a missing score.
json number_or_null(std::optional<double> value) {
    if (!value || !std::isfinite(*value)) {
        return nullptr;
    }
    return *value;
}

// The conversion to double is exact, so the object shows the float's true value: 0.1f appears as
// 0.10000000149011612.
json widened(const std::optional<float>& value) {
    return number_or_null(value ? std::optional<double>(static_cast<double>(*value))
                                : std::nullopt);
}

// Both lines are 1-based and inclusive.
struct HitLines {
    std::int64_t start = 0;
    std::int64_t end = 0;
};

// Gives both lines or neither, so a reader never gets half a range. The two lookups share one
// cache entry, which means one file read at most.
std::optional<HitLines> hit_lines(const retrieval::RetrievalHit& hit, LineCache& cache) {
    if (!hit.start_char || !hit.end_char) {
        return std::nullopt;
    }
    const auto start = line_number_at(cache, hit.source_path, *hit.start_char);
    const auto end =
        line_number_at(cache, hit.source_path, *hit.end_char < 1 ? 0 : *hit.end_char - 1);
    if (!start || !end) {
        return std::nullopt;
    }
    return HitLines{*start, *end};
}

// The result points into the hit's own text and is valid only as long as the hit. The length is in
// characters, so no character is cut in half.
std::string_view snippet(const retrieval::RetrievalHit& hit, std::size_t snippet_chars) {
    return domain::utf8::prefix(hit.chunk_text, snippet_chars);
}

// Shared by both answers so they offer the same queries. The text report shows them when there are
// no hits, the JSON object when the evidence is NoEvidence.
std::vector<std::string> suggestions(const retrieval::RetrievalResult& result) {
    return retrieval::suggest_queries(result, result.plan.tags.size());
}

}  // namespace

std::optional<std::int64_t> line_number_at(LineCache& cache, std::string_view path,
                                           std::int64_t offset) {
    auto it = cache.notes.find(path);
    if (it == cache.notes.end()) {
        // A failed read is stored too, as an empty optional, so a missing note costs one attempt
        // however many hits name it.
        it = cache.notes.emplace(std::string(path), read_line_starts(cache.vault / path)).first;
    }
    if (!it->second) {
        return std::nullopt;
    }
    const auto& starts = *it->second;
    // The number of starts at or before the offset is the line number. With starts 0 and 3, offset
    // 2 gives 1 and offset 3 gives 2. The first start is 0 and the offset is raised to at least 0,
    // so the result is never below 1.
    const auto after =
        std::upper_bound(starts.begin(), starts.end(), std::max<std::int64_t>(offset, 0));
    return static_cast<std::int64_t>(after - starts.begin());
}

std::string_view evidence_label(retrieval::EvidenceStrength strength) {
    switch (strength) {
        case retrieval::EvidenceStrength::Found:
            return "strong";
        case retrieval::EvidenceStrength::WeakEvidence:
            return "weak (partly relevant; verify)";
        // Falls to the return below, which also answers for a value outside the enum.
        case retrieval::EvidenceStrength::NoEvidence:
            break;
    }
    return "none";
}

// Each key is present for every hit, with null where a value is missing, so a client need not test
// for keys. The rank is taken as given; the caller counts from 1.
json search_hit_json(const retrieval::RetrievalHit& hit, std::size_t rank,
                     std::size_t snippet_chars, LineCache& cache) {
    const auto lines = hit_lines(hit, cache);
    const auto optional_int = [](const std::optional<std::int64_t>& v) -> json {
        return v ? json(*v) : json(nullptr);
    };
    return {
        {"char_end", optional_int(hit.end_char)},
        {"char_start", optional_int(hit.start_char)},
        {"chunk_id", hit.chunk_id},
        {"doc_id", hit.doc_id},
        {"heading", hit.heading_path ? json(*hit.heading_path) : json(nullptr)},
        {"line_end", lines ? json(lines->end) : json(nullptr)},
        {"line_start", lines ? json(lines->start) : json(nullptr)},
        {"path", hit.source_path},
        {"rank", rank},
        {"score",
         {{"bm25", widened(hit.bm25_score)},
          {"final", number_or_null(hit.score)},
          {"rrf", number_or_null(hit.rrf)},
          {"vector_distance", widened(hit.vector_distance)},
          {"vector_similarity", widened(similarity_of(hit.vector_distance))}}},
        {"stage", domain::word(hit.knowledge_stage)},
        {"tags", hit.tags},
        {"text", snippet(hit, snippet_chars)},
        {"title", hit.source_title},
    };
}

json search_result_json(const retrieval::RetrievalResult& result, const SearchEcho& echo,
                        LineCache& cache) {
    // Starts as an array so that a result without hits gives [] and not null.
    json hits = json::array();
    for (std::size_t i = 0; i < result.hits.size(); ++i) {
        hits.push_back(search_hit_json(result.hits[i], i + 1, echo.snippet_chars, cache));
    }
    json out = {
        {"counts",
         {{"after_filter", result.after_filter},
          {"bm25", result.bm25_count},
          {"dropped_by_filter", result.dropped_by_filter},
          {"dropped_by_tag", result.dropped_by_tags},
          {"final", result.final_count},
          {"fused", result.fused_count},
          {"vector", result.vector_count}}},
        {"evidence", retrieval::word(result.evidence)},
        {"hits", std::move(hits)},
        {"mode", retrieval::word(echo.mode)},
        {"query", echo.query},
        {"rewritten_query",
         result.retry_query_used ? json(*result.retry_query_used) : json(nullptr)},
        {"scope", echo.scope},
        {"tags", echo.tags},
        {"view", echo.view},
    };
    if (result.evidence == retrieval::EvidenceStrength::NoEvidence) {
        out["suggested_queries"] = suggestions(result);
    }
    return out;
}

std::string search_result_text(const retrieval::RetrievalResult& result, const SearchEcho& echo,
                               LineCache& cache) {
    std::string out = fmt::format("query: {}\n", echo.query);
    out += fmt::format("evidence: {} ({})\n", evidence_label(result.evidence),
                       retrieval::word(result.evidence));
    out += fmt::format("recall {} vector / {} keyword -> final {}\n", result.vector_count,
                       result.bm25_count, result.final_count);
    if (result.retry_query_used) {
        out += fmt::format("(no evidence for the original query; retried with keywords: {})\n",
                           *result.retry_query_used);
    }
    // This report ends here, with the instruction not to invent an answer in place of the hit
    // blocks.
    if (result.hits.empty()) {
        out +=
            "\nno chunk met the evidence threshold - the knowledge base has nothing relevant; do "
            "not invent an answer.";
        if (const auto alternatives = suggestions(result); !alternatives.empty()) {
            out += fmt::format("\ntry these alternatives: {}", fmt::join(alternatives, " | "));
        }
        return out;
    }
    out += "\n";
    for (std::size_t i = 0; i < result.hits.size(); ++i) {
        const retrieval::RetrievalHit& hit = result.hits[i];
        // The number in brackets is the same as the rank in the JSON object.
        out += fmt::format("\n[{}] {}\n", i + 1, hit.source_title);
        out += fmt::format("    path: {} ({}, {})\n", hit.source_path, hit.source_type,
                           domain::word(hit.knowledge_stage));
        if (const auto lines = hit_lines(hit, cache)) {
            out += fmt::format("    lines: {}-{}\n", lines->start, lines->end);
        }
        out += fmt::format("    chunk_id: {}\n", hit.chunk_id);
        if (hit.heading_path) {
            out += fmt::format("    heading: {}\n", *hit.heading_path);
        }
        const auto similarity = similarity_of(hit.vector_distance);
        // A missing score is shown as a dash, so it cannot be mistaken for a real 0.
        out += fmt::format("    similarity: {}  BM25: {}\n",
                           similarity ? fmt::format("{:.3f}", *similarity) : "\u2014",
                           hit.bm25_score ? fmt::format("{:.1f}", *hit.bm25_score) : "\u2014");
        // With 0 snippet characters the line is left out here, while the JSON object keeps an
        // empty text.
        if (echo.snippet_chars != 0) {
            if (std::string text(snippet(hit, echo.snippet_chars)); !text.empty()) {
                // Newlines become spaces so that the snippet stays on its one line of the block;
                // the copy leaves the hit unchanged.
                std::replace(text.begin(), text.end(), '\n', ' ');
                out += fmt::format("    snippet: {}\n", text);
            }
        }
    }
    return out;
}

}  // namespace lorvane::mcp
