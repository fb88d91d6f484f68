#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace lorvane::storage::bm25 {

// Builds FTS5 MATCH expressions from user text. Every term reaches FTS5 only as a quoted
// phrase of analysed tokens (letters and digits), so no user text can act as query syntax.

// What a query keeps of a long text, so that a pasted document costs what a question does
// (the ranking visits every kept phrase for every matching chunk). The base query keeps
// its alternatives in order while they are among the first 64 distinct ones and hold 128
// tokens in all (a phrase that passes the budget keeps its first tokens); at most 64
// required phrases are kept, each of at most 128 tokens. Questions of ordinary length
// keep every word.
inline constexpr std::size_t kMaxDistinctAlternatives = 64;
inline constexpr std::size_t kMaxQueryTokens = 128;
inline constexpr std::size_t kMaxRequiredPhrases = 64;

// The base query: the words of already segmented text, and its double-quoted spans as
// phrases, all as alternatives, within the bounds above. Empty when the text holds no
// token at all.
std::string base_match_expression(std::string_view segmented);

// One required term as a phrase: quotes and backslashes removed, trimmed, segmented, its
// first `kMaxQueryTokens` tokens. Empty when nothing indexable is left.
std::string required_phrase_expression(std::string_view term);

// `base` AND every required phrase; `base` alone when there are none.
std::string combine_match_expression(const std::string& base,
                                     const std::vector<std::string>& required);

}  // namespace lorvane::storage::bm25
