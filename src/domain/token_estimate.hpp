#pragma once

#include <cstddef>
#include <string_view>

#include "domain/unicode.hpp"
#include "domain/utf8.hpp"

// The one measure of text size, shared by the chunker, the embedding input and context
// packing.
namespace lorvane::domain {

// The White_Space property, with ASCII answered inline: the chunker asks for every
// character.
inline bool is_space(char32_t cp) noexcept {
    return cp < 0x80 ? cp == 0x20 || (cp >= 0x09 && cp <= 0x0D) : utf8::is_white_space(cp);
}

// The estimate of a text that grows one character at a time, so that windows and
// budget cuts never re-estimate what they already counted.
class TokenTally {
  public:
    void add(char32_t cp) noexcept {
        if (cp < 0x80) {
            other_ += is_space(cp) ? 0 : 1;
        } else if (unicode::counts_as_cjk_token(cp)) {
            ++cjk_;
        } else if (!utf8::is_white_space(cp)) {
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

}  // namespace lorvane::domain
