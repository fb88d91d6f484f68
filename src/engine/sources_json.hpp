#pragma once

#include <span>
#include <string>

#include "retrieval/records.hpp"

namespace lorvane::engine {

// The sources of a chat message as stored with it: a compact JSON array with one object
// per source in list order, each with the same 17 keys in a fixed order (a declared
// layout, not sorted). Strings keep non-ASCII characters as UTF-8; an ill-formed sequence
// becomes U+FFFD. Scores print in the shortest text that reads back at their own precision
// (single for the two recall scores), a whole number with ".0"; an absent or non-finite
// score is null. Never fails.
std::string write_sources_json(std::span<const retrieval::ContextSource> sources);

}  // namespace lorvane::engine
