#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/enums.hpp"

namespace lorvane::retrieval {

// How the knowledge stage is treated. Only OpinionOnly changes what retrieval keeps.
enum class StageScope : std::uint8_t { NoBoost = 0, PreferOpinion = 1, OpinionOnly = 2 };

// Milliseconds since the Unix epoch, both ends inclusive.
struct TimeRange {
    std::int64_t start_ms = 0;
    std::int64_t end_ms = 0;
    bool operator==(const TimeRange&) const = default;
};

struct QueryPlan {
    std::optional<TimeRange> time_range;
    std::string query;
    std::vector<std::string> require;
    std::vector<std::string> tags;
    std::vector<std::string> scope;
    StageScope stage_scope = StageScope::NoBoost;
    domain::RetrievalView view = domain::RetrievalView::All;
    domain::Intent intent = domain::Intent::Factual;
};

// Reads a question into a plan. Uses only the text, the view and the one clock reading
// of the retrieval; never fails.
QueryPlan plan_query(std::string_view question, domain::RetrievalView view, std::int64_t now_ms);

// Whether a view phrase in the text speaks of somebody else's view.
bool mentions_other_view(std::string_view text);

// The number of days of a "recent" span such as 最近3个月, if the text names one.
std::optional<std::int64_t> parse_recent_span(std::string_view text);

// The whole UTC year.
std::optional<TimeRange> year_range(std::int64_t year);
// The whole UTC calendar month `offset` months from now's month.
std::optional<TimeRange> month_range(std::int64_t now_ms, std::int64_t offset);
// The first day, 00:00 UTC, of the month `months` after the month of `time`; none when
// the result is outside the calendar's range.
std::optional<std::chrono::sys_time<std::chrono::milliseconds>> add_months(
    std::chrono::sys_time<std::chrono::milliseconds> time, std::int64_t months);

std::string_view intent_name(domain::Intent intent);
// "stage=no boost", "stage=prefer opinion", "stage=opinion only".
std::string_view stage_scope_label(StageScope scope);

}  // namespace lorvane::retrieval
