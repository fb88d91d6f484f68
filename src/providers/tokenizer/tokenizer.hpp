#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace lorvane::providers {

// The model inputs of one text or text pair, with special tokens, before padding.
struct Encoding {
    std::vector<std::int64_t> ids;
    std::vector<std::int64_t> type_ids;
    std::vector<std::int64_t> attention_mask;
    // How many bytes of the input text (both texts, for a pair) were read; the rest could
    // not have reached the encoding.
    std::size_t bytes_read = 0;
};

// A tokenizer read from a model's tokenizer.json, encoding exactly as the reference
// tokenizers library does for the same file.
class Tokenizer {
  public:
    // Throws AppError Provider when the file cannot be read or uses a component that is
    // not supported.
    static std::unique_ptr<Tokenizer> from_file(const std::filesystem::path& tokenizer_json);

    virtual ~Tokenizer() = default;

    // One text, truncated to `max_length` tokens including the special tokens. Reading
    // stops soon after the last token kept, however long the text.
    virtual Encoding encode(std::string_view text, std::size_t max_length) const = 0;
    // A text pair (query, passage), truncated longest-first to `max_length` tokens.
    virtual Encoding encode_pair(std::string_view first, std::string_view second,
                                 std::size_t max_length) const = 0;
    // The id that pads a batch to its longest encoding.
    virtual std::int64_t pad_id() const = 0;
    // The id of an added token or vocabulary entry, such as a configured pad token.
    virtual std::optional<std::int64_t> token_to_id(std::string_view token) const = 0;
};

}  // namespace lorvane::providers
