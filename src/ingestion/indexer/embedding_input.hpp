#pragma once

#include <cstdint>
#include <string>

#include "storage/sqlite/rows.hpp"

namespace lorvane::config_store {
struct AppConfig;
}

namespace lorvane::ingestion {

struct EmbedSettings {
    std::uint64_t title_chars = 120;   // characters of the title kept
    std::uint64_t heading_chars = 80;  // characters of the heading chain kept, from its end
    std::uint64_t heading_levels = 2;  // innermost heading levels kept
    std::uint64_t max_tokens = 512;    // estimated tokens of the whole input
};

EmbedSettings embed_settings(const config_store::AppConfig& config);

// "title | heading" on the first line, then the chunk text cut to the token budget that
// the prefix leaves.
std::string build_embedding_input(const storage::ChunkHit& hit, const EmbedSettings& settings);

}  // namespace lorvane::ingestion
