#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lorvane::config_store {
struct AppConfig;
}

namespace lorvane::ingestion {

struct ChunkSettings {
    // A chunk is closed before a piece that would take it past this size.
    std::uint64_t target_tokens = 380;
    // No paragraph, sentence window or merge exceeds it.
    std::uint64_t max_tokens = 450;
    // Pieces repeated at the start of the next chunk (at most target_tokens - 1).
    std::uint64_t overlap_tokens = 60;
    // A chunk below this size absorbs the chunk after it; 0 switches merging off.
    std::uint64_t min_tokens = 150;
    // Longest heading text, in characters, that opens a section.
    std::uint64_t heading_max_chars = 80;
};

ChunkSettings chunk_settings(const config_store::AppConfig& config);

// One chunk of a body. Offsets count characters of the body, half-open.
struct ChunkDraft {
    std::string text;  // exactly the body's characters [start_char, end_char), untrimmed
    std::optional<std::string> heading_path;  // "A > B"; none before the first heading
    std::size_t chunk_index = 0;
    std::size_t token_count = 0;
    std::size_t start_char = 0;
    std::size_t end_char = 0;

    bool operator==(const ChunkDraft&) const = default;
};

// Cuts a note body at its headings, paragraphs, sentence ends and, as a last resort,
// fixed token windows; packs the pieces up to the target size with a small overlap and
// lets chunks below the minimum absorb their successors. Never fails; a body of only
// white space gives no chunk.
std::vector<ChunkDraft> chunk_markdown(std::string_view body, const ChunkSettings& settings);

}  // namespace lorvane::ingestion
