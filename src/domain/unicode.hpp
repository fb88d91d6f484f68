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

// Three CJK ranges, each the rule of the one place that uses it; they differ on purpose.

// The token estimate: hiragana, katakana and the CJK ideograph blocks count one token
// each; CJK punctuation and full-width forms do not.
constexpr bool counts_as_cjk_token(char32_t cp) noexcept {
    return (cp >= 0x3040 && cp <= 0x30FF) || (cp >= 0x3400 && cp <= 0x4DBF) ||
           (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xF900 && cp <= 0xFAFF) ||
           (cp >= 0x20000 && cp <= 0x2FA1F);
}

// The BERT normaliser: the CJK ideograph blocks it pads with spaces.
constexpr bool is_bert_chinese_char(char32_t cp) noexcept {
    return (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF) ||
           (cp >= 0x20000 && cp <= 0x2A6DF) || (cp >= 0x2A700 && cp <= 0x2B73F) ||
           (cp >= 0x2B740 && cp <= 0x2B81F) || (cp >= 0x2B920 && cp <= 0x2CEAF) ||
           (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0x2F800 && cp <= 0x2FA1F);
}

// The Chinese segmenter: the common ideographs its dictionary route runs over.
constexpr bool is_segmenter_ideograph(char32_t cp) noexcept {
    return cp >= 0x4E00 && cp <= 0x9FD5;
}

}  // namespace lorvane::domain::unicode
