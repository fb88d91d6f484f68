#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The value encodings shared by every statement: tags as JSON array text and embeddings
// as little-endian 32-bit float blobs.
namespace lorvane::storage {

// Reads stored tags: a JSON array of strings, or failing that a comma-separated list with
// stray brackets and quotation marks; leading '#' and empty tags are dropped.
std::vector<std::string> parse_tags_column(std::string_view stored);

// "[]" for no tags, else a compact JSON array of the strings in order (UTF-8 kept as is).
std::string tags_to_json(std::span<const std::string> tags);

// Each value as its 4 bytes in little-endian order, in vector order.
std::vector<std::uint8_t> embedding_to_blob(std::span<const float> embedding);

// None for an empty blob or one whose length is not a multiple of 4.
std::optional<std::vector<float>> embedding_from_blob(std::span<const std::uint8_t> blob);

}  // namespace lorvane::storage
