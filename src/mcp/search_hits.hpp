#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "retrieval/records.hpp"

// What search_kb gives an agent from one retrieval result: a readable text and a
// structured object with one record per hit, each with the lines of its note.
namespace lorvane::mcp {

// The line starts of the notes one search has looked at, in characters: 0, then the
// character after each "\n". Each note is read at most once per cache; one that cannot be
// read as UTF-8 is remembered as such and not read again.
struct LineCache {
    std::filesystem::path vault;
    std::map<std::string, std::optional<std::vector<std::int64_t>>, std::less<>> notes;
};

// The 1-based line of a character offset in the note's current file (an offset below 0
// counts as 0, one past the end gives the last line), or none when the note cannot be read.
std::optional<std::int64_t> line_number_at(LineCache& cache, std::string_view path,
                                           std::int64_t offset);

// One element of the "hits" array; never fails.
nlohmann::json search_hit_json(const retrieval::RetrievalHit& hit, std::size_t rank,
                               std::size_t snippet_chars, LineCache& cache);

// What the call asked for, echoed in the object.
struct SearchEcho {
    std::string query;
    std::string view;  // as sent, recognised or not
    std::vector<std::string> scope;
    std::vector<std::string> tags;
    retrieval::RecallMode mode = retrieval::RecallMode::Hybrid;
    std::size_t snippet_chars = 600;
};

// {"counts", "evidence", "hits", "mode", "query", "rewritten_query", "scope", "tags",
// "view"}, and "suggested_queries" only without evidence.
nlohmann::json search_result_json(const retrieval::RetrievalResult& result, const SearchEcho& echo,
                                  LineCache& cache);

// The text report: the query, the evidence, the recall counts, the retry, then one block
// per hit or the nothing-found sentence with alternatives.
std::string search_result_text(const retrieval::RetrievalResult& result, const SearchEcho& echo,
                               LineCache& cache);

// "strong", "weak (partly relevant; verify)" or "none".
std::string_view evidence_label(retrieval::EvidenceStrength strength);

}  // namespace lorvane::mcp
