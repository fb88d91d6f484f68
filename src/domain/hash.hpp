#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace lorvane::domain {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view bytes);

// The first 16 bytes of a digest as 32 lower-case hexadecimal digits.
std::string hex32(const Sha256Digest& digest);
// The whole digest as 64 lower-case hexadecimal digits.
std::string hex64(const Sha256Digest& digest);

// "d_" + hex32(SHA-256("doc" 0x1F path)).
std::string doc_id_for(std::string_view vault_relative_path);

// hex32(SHA-256(bytes)).
std::string content_hash_for(std::string_view bytes);

// "c_" + hex32(SHA-256("chunk" 0x1F doc_id 0x1F index-as-u64-LE 0x1F content_hash)).
std::string chunk_id_for(std::string_view doc_id, std::uint64_t chunk_index,
                         std::string_view chunk_content_hash);

}  // namespace lorvane::domain
