#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lorvane::storage::bm25 {

// Builds FTS5 MATCH expressions from user text. Every term reaches FTS5 only as a quoted
// phrase of analysed tokens (letters and digits), so no user text can act as query syntax.

// The base query: the words of already segmented text, and its double-quoted spans as
// phrases, all as alternatives. Empty when the text holds no token at all.
std::string base_match_expression(std::string_view segmented);

// One required term as a phrase: quotes and backslashes removed, trimmed, segmented.
// Empty when nothing indexable is left.
std::string required_phrase_expression(std::string_view term);

// `base` AND every required phrase; `base` alone when there are none.
std::string combine_match_expression(const std::string& base,
                                     const std::vector<std::string>& required);

}  // namespace lorvane::storage::bm25
