/*
 * Decodes a base64 blob into a double-array trie with its replacement texts, and looks up the
 * start of a chunk in it. from_base64 turns the text into bytes for the constructor, which checks
 * the size header and splits the rest into trie units and texts. transform walks the trie one byte
 * at a time and returns a view into the stored texts, so the result must not outlive the map.
 * Malformed input throws while building, whereas a failed lookup returns nothing.
 */
#include "providers/tokenizer/precompiled_charsmap.hpp"

#include <cstring>

#include "domain/error.hpp"

namespace lorvane::providers::tokenizer {

namespace {

// Unit layout of a darts-clone double array.
bool has_leaf(std::uint32_t unit) {
    // Bit 8 tells that a key ends here and that its value unit is reached through the offset.
    return ((unit >> 8) & 1) != 0;
}
std::uint32_t value(std::uint32_t unit) {
    return unit & ((1U << 31) - 1);
}
std::uint32_t label(std::uint32_t unit) {
    // Bit 31 is kept with the low byte, so a unit with that bit set never equals an input byte and
    // is not taken for a transition.
    return unit & ((1U << 31) | 0xFF);
}
std::uint32_t offset(std::uint32_t unit) {
    // Bit 9 selects a larger scale: (1 << 9) >> 6 is 8, so the offset is then shifted left by
    // eight more bits.
    return (unit >> 10) << ((unit & (1U << 9)) >> 6);
}

// Building the number from single bytes gives the same result on any host byte order and needs no
// alignment.
std::uint32_t read_le32(const char* p) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) {
        v = (v << 8) | static_cast<unsigned char>(p[i]);
    }
    return v;
}

int base64_digit(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

}  // namespace

PrecompiledCharsmap PrecompiledCharsmap::from_base64(std::string_view text) {
    std::string blob;
    blob.reserve(text.size() / 4 * 3);
    std::uint32_t bits = 0;
    int count = 0;
    std::size_t pos = 0;
    for (; pos < text.size() && text[pos] != '='; ++pos) {
        const int digit = base64_digit(text[pos]);
        if (digit < 0) {
            throw domain::AppError::provider("precompiled charsmap is not valid base64");
        }
        bits = (bits << 6) | static_cast<std::uint32_t>(digit);
        // Four digits of 6 bits make 24 bits, which are three whole bytes.
        if (++count == 4) {
            blob.push_back(static_cast<char>(bits >> 16));
            blob.push_back(static_cast<char>(bits >> 8));
            blob.push_back(static_cast<char>(bits));
            bits = 0;
            count = 0;
        }
    }
    for (std::size_t rest = pos; rest < text.size(); ++rest) {
        if (text[rest] != '=') {
            throw domain::AppError::provider("precompiled charsmap is not valid base64");
        }
    }
    const std::size_t pads = text.size() - pos;
    // One leftover digit has only 6 bits, too few for a byte. Padding may be absent, but if
    // present it must complete the group: "QQ" and "QQ==" both give "A", while "QQ=" is refused.
    if (count == 1 || (pads != 0 && count + pads != 4)) {
        throw domain::AppError::provider("precompiled charsmap is not valid base64");
    }
    if (count == 2) {
        blob.push_back(static_cast<char>(bits >> 4));
    } else if (count == 3) {
        blob.push_back(static_cast<char>(bits >> 10));
        blob.push_back(static_cast<char>(bits >> 2));
    }
    return PrecompiledCharsmap(blob);
}

PrecompiledCharsmap::PrecompiledCharsmap(std::string_view blob) {
    if (blob.size() < 4) {
        throw domain::AppError::provider("precompiled charsmap is too short");
    }
    const std::uint32_t trie_bytes = read_le32(blob.data());
    // The size check above keeps `blob.size() - 4` from wrapping round. A trie of zero bytes is
    // accepted, and transform then finds nothing.
    if (trie_bytes % 4 != 0 || trie_bytes > blob.size() - 4) {
        throw domain::AppError::provider("precompiled charsmap has a bad trie size");
    }
    units_.resize(trie_bytes / 4);
    for (std::size_t i = 0; i < units_.size(); ++i) {
        units_[i] = read_le32(blob.data() + 4 + 4 * i);
    }
    normalized_.assign(blob.substr(4 + trie_bytes));
}

std::optional<std::string_view> PrecompiledCharsmap::transform(std::string_view chunk) const {
    if (units_.empty()) {
        return std::nullopt;
    }
    std::size_t node = offset(units_[0]);
    for (const char ch : chunk) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == 0) {
            break;
        }
        // The child's position is the node's offset XOR the byte; the label check below confirms
        // that the slot really belongs to that byte.
        node ^= c;
        if (node >= units_.size()) {
            return std::nullopt;
        }
        const std::uint32_t unit = units_[node];
        if (label(unit) != c) {
            return std::nullopt;
        }
        node ^= offset(unit);
        // Returning at the first leaf yields the shortest key: with keys "a" and "ab", the chunk
        // "abc" gets the text of "a".
        if (has_leaf(unit)) {
            if (node >= units_.size()) {
                return std::nullopt;
            }
            const std::size_t begin = value(units_[node]);
            if (begin > normalized_.size()) {
                return std::nullopt;
            }
            const std::size_t end = normalized_.find('\0', begin);
            return std::string_view(normalized_)
                .substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        }
    }
    return std::nullopt;
}

}  // namespace lorvane::providers::tokenizer
