#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "retrieval/records.hpp"

namespace lorvane::retrieval {

struct PackOptions {
    std::size_t max_tokens = 0;   // estimated tokens; 0 = unlimited
    std::size_t title_chars = 0;  // 0 = no title text
};

struct PackedContext {
    std::string text;
    std::vector<ContextSource> sources;  // one per packed block, in block order
    std::size_t skipped = 0;             // blocks left out by the budget
};

// One numbered block per hit ("S1", "S2", ... by list position, so a block left out by
// the budget leaves a gap). The first block always goes in.
PackedContext pack_context(std::span<const RetrievalHit> hits, const PackOptions& options);

// "%Y-%m-%d" of a UTC time; empty when the time has no calendar date.
std::string format_utc_date(std::int64_t ms);

// RFC 3339 in UTC with whole seconds and "Z"; empty when the time has no calendar date.
std::string format_utc_seconds(std::int64_t ms);

}  // namespace lorvane::retrieval
