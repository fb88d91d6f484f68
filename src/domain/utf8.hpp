#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Texts are UTF-8; a "character" is a Unicode scalar value. Every count and cut by
// characters goes through these helpers, never by bytes.
namespace lorvane::domain::utf8 {

// Decodes the scalar value starting at `pos` and advances `pos` past it. An ill-formed
// sequence yields one U+FFFD for its maximal subpart (at least one byte), so a loop
// always terminates.
char32_t decode(std::string_view text, std::size_t& pos);

void append(std::string& out, char32_t cp);
std::string encode(char32_t cp);

bool is_valid(std::string_view text);

// The text with every ill-formed sequence replaced by one U+FFFD.
std::string to_valid(std::string_view text);

// Number of scalar values (an ill-formed sequence counts as one).
std::size_t length(std::string_view text);

// Byte offset of the `chars`-th scalar value, or text.size() when the text is shorter.
std::size_t byte_offset(std::string_view text, std::size_t chars);

// The first `chars` scalar values.
std::string_view prefix(std::string_view text, std::size_t chars);
// The last `chars` scalar values.
std::string_view suffix(std::string_view text, std::size_t chars);
// Scalar values [begin, end).
std::string_view slice(std::string_view text, std::size_t begin, std::size_t end);

// The Unicode White_Space property.
bool is_white_space(char32_t cp);

// Removes leading and trailing White_Space characters.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// Removes leading / trailing characters for which `drop` is true.
std::string_view trim_start_if(std::string_view text, bool (*drop)(char32_t));
std::string_view trim_end_if(std::string_view text, bool (*drop)(char32_t));

// Folds A-Z to a-z and leaves every other byte alone.
std::string ascii_lower(std::string_view text);

}  // namespace lorvane::domain::utf8
