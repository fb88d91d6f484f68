#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "retrieval/records.hpp"
#include "storage/sqlite/rows.hpp"
#include "storage/sqlite/store.hpp"

namespace lorvane::retrieval {

// Notes looked up by name per question.
inline constexpr std::int64_t kNameLookupLimit = 20;
// Terms bound into the lookup: two LIKE parameters each, so a long question stays far
// below SQLite's variable limit. Scores still count every term.
inline constexpr std::size_t kMaxNameLookupTerms = 32;

// The question's name terms, lower-case, in question order: ASCII runs that hold a digit
// (version numbers, model names) and the segmenter's words of two or more characters.
std::vector<std::string> query_terms(std::string_view question);

// How well a note's path or title names the question, in [0, 1].
double name_match_score(const std::vector<std::string>& terms, std::string_view question,
                        std::string_view source_path, std::string_view source_title);

// The first chunk of the newest notes whose path or title holds one of the first
// `kMaxNameLookupTerms` terms.
std::vector<storage::ChunkHit> find_named_notes(const storage::SqliteStore& store,
                                                const std::vector<std::string>& terms);

// Raises the name score of a listed hit, or appends a new hit, for every row that scores.
void merge_name_matches(std::vector<RetrievalHit>& hits, const std::vector<std::string>& terms,
                        std::string_view question, const std::vector<storage::ChunkHit>& rows);

}  // namespace lorvane::retrieval
