#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/enums.hpp"

namespace lorvane::ingestion {

// The metadata block at the top of a note, and the body after it.
struct FrontMatter {
    std::optional<std::int64_t> importance;  // within 1..=5 when present
    std::vector<std::string> tags;           // sorted by bytes, without duplicates
    std::vector<std::string> warnings;       // in the order they arose
    std::optional<std::string> expire_at;    // as written, not checked as a date
    std::optional<domain::KnowledgeStage> knowledge_stage;
    // The text after the block; the whole text, less a byte-order mark, without a block.
    std::string body;
    // Characters before the body in the file's text, a byte-order mark counting one.
    std::size_t body_char_offset = 0;
};

// Reads the block between "---" and "---" (or "...") with a line grammar of its own,
// not YAML: tags, stage / knowledge_stage, importance and expire_at are understood,
// other keys are ignored, and every problem becomes a warning. Never fails.
FrontMatter parse_front_matter(std::string_view text);

// Trims the value and removes one pair of matching enclosing quotes (' or "), trimming
// again inside them.
std::string_view unquote_value(std::string_view value);

}  // namespace lorvane::ingestion
