#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace lorvane::providers::tokenizer {

// The vocabulary model that turns one pre-tokenized word into ids.
class Model {
  public:
    virtual ~Model() = default;
    // Appends the ids of non-empty `word` to `ids`.
    virtual void tokenize(std::string_view word, std::vector<std::int64_t>& ids) const = 0;
    virtual std::optional<std::int64_t> token_to_id(std::string_view token) const = 0;
};

// Builds the model that a tokenizer.json "model" object describes. Throws AppError
// Provider naming any unsupported type or option.
std::unique_ptr<Model> make_model(const nlohmann::json& definition);

std::unique_ptr<Model> make_wordpiece(const nlohmann::json& definition);
std::unique_ptr<Model> make_unigram(const nlohmann::json& definition);

}  // namespace lorvane::providers::tokenizer
