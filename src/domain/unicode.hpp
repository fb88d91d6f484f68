#pragma once

#include <string>
#include <string_view>

// Unicode character classes and case mapping, from the C library's UTF-8 locale data.
namespace lorvane::domain::unicode {

// Letters (the Alphabetic property, approximately).
bool is_alphabetic(char32_t cp);
// Letters and numbers.
bool is_alphanumeric(char32_t cp);
// Simple (one-to-one) lower-case mapping.
char32_t to_lower(char32_t cp);
// Lower-cases every character of a UTF-8 text.
std::string to_lower(std::string_view text);
// Full Unicode lower-casing, where one character may become several (U+0130 gives "i"
// and U+0307) and a final sigma becomes U+03C2.
std::string to_lower_full(std::string_view text);

}  // namespace lorvane::domain::unicode
