#pragma once

#include <cstddef>
#include <string_view>

#include "domain/utf8.hpp"

namespace lorvane::ingestion {

// Hiragana, katakana and the CJK ideograph blocks; CJK punctuation and full-width forms
// are not among them.
constexpr bool is_cjk(char32_t cp) noexcept {
    return (cp >= 0x3040 && cp <= 0x30FF) || (cp >= 0x3400 && cp <= 0x4DBF) ||
           (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xF900 && cp <= 0xFAFF) ||
           (cp >= 0x20000 && cp <= 0x2FA1F);
}

// The White_Space property, with ASCII answered inline: the chunker asks for every
// character.
inline bool is_space(char32_t cp) noexcept {
    return cp < 0x80 ? cp == 0x20 || (cp >= 0x09 && cp <= 0x0D) : domain::utf8::is_white_space(cp);
}

// The estimate of a text that grows one character at a time, so that windows and
// budget cuts never re-estimate what they already counted.
class TokenTally {
  public:
    void add(char32_t cp) noexcept {
        if (cp < 0x80) {
            other_ += is_space(cp) ? 0 : 1;
        } else if (is_cjk(cp)) {
            ++cjk_;
        } else if (!domain::utf8::is_white_space(cp)) {
            ++other_;
        }
    }
    // The estimate the text would have with `cp` added.
    std::size_t with(char32_t cp) const noexcept {
        TokenTally next = *this;
        next.add(cp);
        return next.tokens();
    }
    std::size_t tokens() const noexcept { return cjk_ + (other_ + 3) / 4; }

  private:
    std::size_t cjk_ = 0;
    std::size_t other_ = 0;
};

// The one measure of text size: each CJK character counts 1, every other character
// that is not white space counts a quarter, rounded up over the whole text.
std::size_t estimate_tokens(std::string_view text);

// The longest leading part of `text` whose estimate stays within `budget`: characters
// are taken one at a time up to the first one that would exceed it.
std::string_view prefix_within_tokens(std::string_view text, std::size_t budget);

}  // namespace lorvane::ingestion
