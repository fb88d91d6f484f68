#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// The usage log of ask_kb and the daily and weekly token budgets read from it. The log is
// the only state: sums are taken from it at every check. Nothing here ever fails its
// caller; an unreadable log counts as empty and a failed append is dropped.
//
// Every writer of one log, in any process, appends and compacts under an exclusive flock
// on the file, and checks after locking that the path still names the file it opened (a
// compaction renames a new file over it); so a compaction never drops a line appended
// between its read and its rename.
namespace lorvane::mcp {

// Where ask_kb books its tokens, and the limits it checks first (0: no limit).
struct UsageBudget {
    std::filesystem::path path;
    std::uint64_t daily_limit = 0;
    std::uint64_t weekly_limit = 0;
};

struct TokenBudgetStatus {
    std::uint64_t daily_limit = 0;
    std::uint64_t weekly_limit = 0;
    std::uint64_t used_today = 0;
    std::uint64_t used_week = 0;
};

// The day ("%Y-%m-%d") and the ISO 8601 week ("2026-W51") of a local time.
struct UsagePeriodKeys {
    std::string day;
    std::string week;
};

// Compaction keeps the log short: past this many non-blank lines, only the last
// `kUsageLinesKept` stay.
inline constexpr std::size_t kUsageLinesMax = 3000;
inline constexpr std::size_t kUsageLinesKept = 1500;

// The keys of the current local time.
UsagePeriodKeys usage_period_keys();
// The keys of a local calendar date and time; only the date fields are read.
UsagePeriodKeys usage_period_keys(const std::tm& local);

// Appends one line {"at", "day", "tokens", "tool", "week"} and compacts the log.
void record_token_usage(const UsageBudget& budget, std::uint64_t tokens, std::string_view tool);

// The budget's limits with the tokens booked under today's and this week's keys.
TokenBudgetStatus token_usage_totals(const UsageBudget& budget);

// {"daily_left", "daily_limit", "used_today", "used_week", "weekly_left", "weekly_limit"};
// a left value is null when its limit is 0 and never below 0.
nlohmann::json token_budget_json(const TokenBudgetStatus& status);

// The two refusals of the breaker, daily first; none when the ask may run.
std::optional<std::string> token_budget_refusal(const TokenBudgetStatus& status);

}  // namespace lorvane::mcp
