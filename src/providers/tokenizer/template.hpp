#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "providers/tokenizer/tokenizer.hpp"

namespace lorvane::providers::tokenizer {

// The "post_processor" that wraps one or two sequences in special tokens, such as
// "[CLS] A [SEP]" / "[CLS] A [SEP] B [SEP]" or "<s> A </s>" / "<s> A </s></s> B </s>".
class Template {
  public:
    // Null builds the empty template (no special tokens, every type id 0). Throws
    // AppError Provider naming any unsupported type.
    explicit Template(const nlohmann::json& definition);

    // How many special tokens the template adds around one sequence or a pair.
    std::size_t added_tokens(bool pair) const { return pair ? pair_added_ : single_added_; }

    // The model inputs of `first` (and `second`, for a pair), before padding.
    Encoding apply(const std::vector<std::int64_t>& first,
                   const std::vector<std::int64_t>* second) const;

  private:
    struct Piece {
        int sequence = -1;  // 0 for A, 1 for B, -1 for special tokens
        std::vector<std::int64_t> ids;
        std::int64_t type_id = 0;
    };

    static std::vector<Piece> parse(const nlohmann::json& pieces, const nlohmann::json& specials,
                                    std::size_t& added);

    std::vector<Piece> single_;
    std::vector<Piece> pair_;
    std::size_t single_added_ = 0;
    std::size_t pair_added_ = 0;
};

}  // namespace lorvane::providers::tokenizer
