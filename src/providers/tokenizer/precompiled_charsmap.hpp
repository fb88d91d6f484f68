#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lorvane::providers::tokenizer {

// A SentencePiece precompiled normalisation map: a double-array trie over UTF-8 keys whose
// values index a blob of NUL-terminated replacement texts.
class PrecompiledCharsmap {
  public:
    // Takes the decoded (not base64) blob; throws AppError Provider when it is malformed.
    explicit PrecompiledCharsmap(std::string_view blob);

    // The replacement of the shortest key that is a prefix of `chunk`, if any.
    // The blob as tokenizer.json stores it, in base64.
    static PrecompiledCharsmap from_base64(std::string_view text);

    std::optional<std::string_view> transform(std::string_view chunk) const;

  private:
    std::vector<std::uint32_t> units_;
    std::string normalized_;
};

}  // namespace lorvane::providers::tokenizer
