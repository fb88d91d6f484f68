#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// The `since` and `until` arguments of search_kb, read as UTC instants.
namespace lorvane::mcp {

// No lower bound: far before any note, yet safe to add to.
inline constexpr std::int64_t kNoSince = -(std::int64_t{1} << 61);

// Unix milliseconds of a trimmed text: "%Y-%m-%d" or "%Y/%m/%d" (00:00:00 UTC, or
// 23:59:59 UTC with `end_of_day`), an RFC 3339 date and time with its offset, or
// "%Y-%m-%d %H:%M:%S" taken as UTC. None for anything else, an impossible date included.
std::optional<std::int64_t> parse_date_arg(std::string_view text, bool end_of_day);

struct DateRange {
    std::int64_t since = kNoSince;
    std::int64_t until = 0;
};

// What the two arguments ask for: nothing, a range, or the refusal of a bad date.
struct DateArgs {
    std::optional<DateRange> range;
    std::optional<std::string> error;
};

// Only text members count. A missing `since` is no lower bound; a missing `until` is the
// current time. A `since` later than `until` is not refused.
DateArgs check_date_args(const nlohmann::json& arguments);

}  // namespace lorvane::mcp
