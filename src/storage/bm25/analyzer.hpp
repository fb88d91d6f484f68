#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "domain/unicode.hpp"
#include "domain/utf8.hpp"

namespace lorvane::storage::bm25 {

// Pieces this long (in bytes, before lower-casing) or longer are not indexed.
inline constexpr std::size_t kMaxTokenBytes = 40;

// The index's text analysis: split at every character that is not a letter or a digit,
// drop over-long pieces, lower-case the rest. Calls `emit(token, begin, end)` for each
// token with its byte range in `text`; stops early when `emit` returns false.
template <typename Emit>
bool for_each_token(std::string_view text, Emit&& emit) {
    std::string lowered;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t begin = pos;
        char32_t cp = domain::utf8::decode(text, pos);
        if (!domain::unicode::is_alphanumeric(cp)) {
            continue;
        }
        lowered.clear();
        std::size_t end = pos;
        while (true) {
            domain::utf8::append(lowered, domain::unicode::to_lower(cp));
            end = pos;
            if (pos >= text.size()) {
                break;
            }
            std::size_t probe = pos;
            cp = domain::utf8::decode(text, probe);
            if (!domain::unicode::is_alphanumeric(cp)) {
                break;
            }
            pos = probe;
        }
        if (end - begin < kMaxTokenBytes && !emit(std::string_view(lowered), begin, end)) {
            return false;
        }
    }
    return true;
}

}  // namespace lorvane::storage::bm25
