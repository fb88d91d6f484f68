#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "providers/tokenizer/cuts.hpp"

namespace lorvane::providers::tokenizer {

// Splits normalised text into the words the model tokenizes one by one.
class PreTokenizer {
  public:
    virtual ~PreTokenizer() = default;
    // Appends the words of non-empty `text` to `words` as views into `text`, which the
    // call may rewrite first. `at_start` tells whether `text` begins the input.
    virtual void pre_tokenize(std::string& text, bool at_start,
                              std::vector<std::string_view>& words) const = 0;
    // The normalised cuts at which it splits between words.
    virtual Cuts cuts() const = 0;
};

// Builds the pre-tokenizer that a tokenizer.json "pre_tokenizer" object describes; null
// builds none. Throws AppError Provider naming any unsupported type.
std::unique_ptr<PreTokenizer> make_pre_tokenizer(const nlohmann::json& definition);

}  // namespace lorvane::providers::tokenizer
