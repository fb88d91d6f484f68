#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "retrieval/planner/planner.hpp"
#include "retrieval/records.hpp"

namespace lorvane::retrieval {

// Hits removed by each rule, in rule order; a hit counts under the first rule that
// rejects it.
struct HardFilterCounts {
    std::size_t lifecycle = 0;
    std::size_t view_stage = 0;
    std::size_t expiry = 0;
    std::size_t time_range = 0;
    std::size_t tags = 0;
    std::size_t scope = 0;

    std::size_t total() const {
        return lifecycle + view_stage + expiry + time_range + tags + scope;
    }
    bool operator==(const HardFilterCounts&) const = default;
};

struct HardFilterOutcome {
    std::vector<RetrievalHit> kept;  // previous order
    HardFilterCounts dropped;
};

// Removes every hit that the view, the plan's stage scope, the hit's expiry, the plan's
// time range, tags and scope exclude.
HardFilterOutcome apply_hard_filter(std::vector<RetrievalHit> hits, const QueryPlan& plan,
                                    std::int64_t now_ms);

// An expiry text as UTC milliseconds: a bare date means the end of that day; a date-time
// needs an offset unless it is "%Y-%m-%d %H:%M:%S", read as UTC. Anything else is none.
std::optional<std::int64_t> parse_doc_date(std::string_view text);

// Trimmed, without leading '#', lower-cased.
std::string normalize_tag(std::string_view tag);
// A hit tag matches a wanted tag when equal to it or below it ("book" matches "book/x").
bool tag_matches(std::string_view wanted, std::string_view hit_tag);

// Trimmed, without leading "./", '/' separators, lower-cased.
std::string normalize_vault_path(std::string_view path);
bool path_in_scope(std::string_view path, std::string_view scope);

}  // namespace lorvane::retrieval
