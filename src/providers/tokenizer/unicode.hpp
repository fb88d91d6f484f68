#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Character classes as the reference tokenizers classify them. Its category tables
// (control, punctuation, non-spacing mark) date from Unicode 8.0, so characters assigned
// later are outside those classes; case mapping, white space and grapheme clusters follow
// current Unicode.
namespace lorvane::providers::tokenizer {

// Cc, Cf or Co, except tab, line feed and carriage return.
bool is_bert_control(char32_t cp);
// ASCII punctuation or any P* character.
bool is_bert_punctuation(char32_t cp);
bool is_nonspacing_mark(char32_t cp);

// Appends the full lower-case mapping of `cp`, character by character (no final sigma).
void append_lowercase(std::string& out, char32_t cp);

// Canonical decomposition (NFD) of valid UTF-8 text.
std::string nfd(std::string_view text);

// Replaces `bounds` with the start of each extended grapheme cluster of valid UTF-8
// text, followed by text.size().
void grapheme_bounds(std::string_view text, std::vector<std::size_t>& bounds);

}  // namespace lorvane::providers::tokenizer
