#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace lorvane::providers::tokenizer {

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
        return std::hash<std::string_view>{}(text);
    }
};

// A token table looked up by string_view without building a string.
using TokenIds = std::unordered_map<std::string, std::int64_t, StringHash, std::equal_to<>>;

}  // namespace lorvane::providers::tokenizer
