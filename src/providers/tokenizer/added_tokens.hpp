#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "providers/tokenizer/cuts.hpp"

namespace lorvane::providers::tokenizer {

// A stretch of text: either a literal added token or text left for the model.
struct Segment {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::optional<std::int64_t> token;
};

// The "added_tokens" of tokenizer.json (the special tokens among them). They are cut out
// of the text before the model sees it: those marked "normalized" from the normalised
// text, the others from the raw text.
class AddedTokens {
  public:
    // Throws AppError Provider for an option that is not supported.
    explicit AddedTokens(const nlohmann::json& list);

    // Splits `text` at the raw (normalized == false) or normalised tokens, leftmost and
    // longest match first. Text segments may be empty.
    void split(std::string_view text, bool normalized, std::vector<Segment>& out) const;

    bool has_normalized() const { return !normalized_.tokens.empty(); }
    // The cuts that no token can match across or strip white space over.
    Cuts cuts() const;
    std::optional<std::int64_t> token_to_id(std::string_view content) const;

  private:
    struct Token {
        std::string content;
        std::int64_t id = 0;
        bool lstrip = false;
        bool rstrip = false;
    };
    struct Matcher {
        std::vector<Token> tokens;
        std::array<bool, 256> first_byte{};
    };

    static void split_with(const Matcher& matcher, std::string_view text,
                           std::vector<Segment>& out);

    Matcher raw_;
    Matcher normalized_;
};

}  // namespace lorvane::providers::tokenizer
