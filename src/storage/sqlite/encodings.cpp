/*
 * Converts tags and embeddings between their in-memory form and what the columns hold. Tags are
 * written as JSON, while the reader tries JSON first and then splits on commas. Reading also trims
 * and strips, so a tag such as "#a" comes back as "a". Embeddings go through explicit shifts,
 * which keeps the blobs identical whatever the machine's byte order.
 */
#include "storage/sqlite/encodings.hpp"

#include <bit>

#include <nlohmann/json.hpp>

#include "domain/utf8.hpp"

namespace lorvane::storage {

namespace {

std::string_view strip_leading(std::string_view text, char c) {
    while (!text.empty() && text.front() == c) {
        text.remove_prefix(1);
    }
    return text;
}

std::string_view strip_any(std::string_view text, std::string_view chars) {
    while (!text.empty() && chars.find(text.front()) != std::string_view::npos) {
        text.remove_prefix(1);
    }
    while (!text.empty() && chars.find(text.back()) != std::string_view::npos) {
        text.remove_suffix(1);
    }
    return text;
}

std::optional<std::vector<std::string>> tags_from_json(std::string_view text) {
    // With exceptions off, malformed text yields a discarded value, which is not an array, so the
    // check below covers it too.
    nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!value.is_array()) {
        return std::nullopt;
    }
    for (const auto& element : value) {
        // One element of another type rejects the whole array and sends the caller to the comma
        // split: ["a", 1] then gives the tags a and 1.
        if (!element.is_string()) {
            return std::nullopt;
        }
    }
    std::vector<std::string> tags;
    for (const auto& element : value) {
        const auto& raw = element.get_ref<const std::string&>();
        std::string_view tag = strip_leading(domain::utf8::trim(raw), '#');
        if (!tag.empty()) {
            tags.emplace_back(tag);
        }
    }
    return tags;
}

}  // namespace

std::vector<std::string> parse_tags_column(std::string_view stored) {
    const std::string_view text = domain::utf8::trim(stored);
    if (text.empty() || text == "[]") {
        return {};
    }
    if (auto tags = tags_from_json(text)) {
        return std::move(*tags);
    }
    std::vector<std::string> tags;
    std::string_view rest = strip_any(text, "\"[]");
    while (true) {
        const std::size_t comma = rest.find(',');
        // Without a comma, substr takes all that is left, so the last item is handled before the
        // loop ends.
        std::string_view item = rest.substr(0, comma);
        // Quotes go before '#', because in "#a" with its quotes the '#' is not yet the first
        // character.
        item = strip_leading(strip_any(domain::utf8::trim(item), "\""), '#');
        if (!item.empty()) {
            tags.emplace_back(item);
        }
        if (comma == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(comma + 1);
    }
    return tags;
}

std::string tags_to_json(std::span<const std::string> tags) {
    if (tags.empty()) {
        return "[]";
    }
    nlohmann::json array = nlohmann::json::array();
    for (const auto& tag : tags) {
        array.push_back(tag);
    }
    // The replace handler writes U+FFFD for invalid UTF-8 where the default would throw, so a
    // badly encoded tag does not stop the document from being stored.
    return array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<std::uint8_t> embedding_to_blob(std::span<const float> embedding) {
    std::vector<std::uint8_t> blob;
    blob.reserve(embedding.size() * 4);
    for (float value : embedding) {
        const auto bits = std::bit_cast<std::uint32_t>(value);
        // Lowest byte first: 1.0f has the bits 0x3F800000 and is stored as 00 00 80 3F.
        for (int shift = 0; shift < 32; shift += 8) {
            blob.push_back(static_cast<std::uint8_t>(bits >> shift));
        }
    }
    return blob;
}

std::optional<std::vector<float>> embedding_from_blob(std::span<const std::uint8_t> blob) {
    // The multiple of 4 keeps blob[i + 3] in range below. An empty embedding makes an empty blob,
    // which reads back as none and not as an empty vector.
    if (blob.empty() || blob.size() % 4 != 0) {
        return std::nullopt;
    }
    std::vector<float> embedding;
    embedding.reserve(blob.size() / 4);
    for (std::size_t i = 0; i < blob.size(); i += 4) {
        // Each byte is widened to unsigned 32 bits before its shift; as a promoted int, a top byte
        // of 0x80 or more would shift into the sign bit.
        const std::uint32_t bits = std::uint32_t{blob[i]} | std::uint32_t{blob[i + 1]} << 8 |
                                   std::uint32_t{blob[i + 2]} << 16 |
                                   std::uint32_t{blob[i + 3]} << 24;
        embedding.push_back(std::bit_cast<float>(bits));
    }
    return embedding;
}

}  // namespace lorvane::storage
