#pragma once

#include <string>
#include <string_view>

struct re_pattern_buffer;

namespace lorvane::providers::tokenizer {

// An Oniguruma regular expression (default Ruby syntax, UTF-8), as tokenizer.json patterns are.
class Regex {
  public:
    // Throws AppError Provider with Oniguruma's message when the pattern does not compile.
    explicit Regex(std::string_view pattern);
    ~Regex();
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    // `text` with every non-overlapping match replaced by `content`.
    std::string replace_all(std::string_view text, std::string_view content) const;

  private:
    re_pattern_buffer* regex_ = nullptr;
};

}  // namespace lorvane::providers::tokenizer
