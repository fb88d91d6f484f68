/*
 * Checks how text dates become UTC epoch milliseconds, first one string at a time through
 * parse_date_arg, then as the since and until members of a JSON object through check_date_args.
 * The parser gives an empty optional for text it does not accept, while the checker gives a range,
 * an error message, or neither when no usable argument is present. Many expected values add a
 * millisecond offset to one midnight constant, so a changed rule shows up as a plain difference in
 * milliseconds.
 */
#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcp/date_args.hpp"

namespace lorvane::mcp {
namespace {

using nlohmann::json;

constexpr std::int64_t k20260131 = 1769817600000;  // 2026-01-31 00:00:00 UTC

// Wall-clock time in the same unit as the range bounds, so it can be compared with a default
// until.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST(ParseDateArg, FormsInTheirOrder) {
    // A bare date with end_of_day moves to 23:59:59, which is 86399 s or 86399000 ms past
    // midnight; 10:20:30 is 37230 s. A zone offset is subtracted, so +08:00 takes 8 * 3600000 ms
    // away and -01:30 adds 5400000. A fraction is cut to milliseconds: .1239 gives 123.
    const struct {
        const char* text;
        bool end_of_day;
        std::optional<std::int64_t> expected;
    } cases[] = {
        {"2026-01-31", false, k20260131},
        {"  2026-01-31\t", true, k20260131 + 86399000},
        {"2026/01/31", false, k20260131},
        {"2026/1/31", true, k20260131 + 86399000},
        {"2026-01-31T10:20:30Z", false, k20260131 + 37230000},
        {"2026-01-31T10:20:30Z", true, k20260131 + 37230000},  // no end of day for a time
        {"2026-01-31t10:20:30.1239z", false, k20260131 + 37230123},
        {"2026-01-31T10:20:30.5+08:00", false, k20260131 + 37230500 - 8 * 3600000},
        {"2026-01-31T10:20:30-01:30", false, k20260131 + 37230000 + 5400000},
        {"1969-12-31T23:59:59Z", false, -1000},
        {"2026-01-31 10:20:30", true, k20260131 + 37230000},  // wall time as UTC
        {"2024-02-29", false, 1709164800000},
        {"", false, std::nullopt},
        {"   ", false, std::nullopt},
        {"2026-02-30", false, std::nullopt},
        {"2026-13-01", false, std::nullopt},
        {"2026-01-31T10:20:30", false, std::nullopt},  // RFC 3339 needs its offset
        {"2026-01-31T25:00:00Z", false, std::nullopt},
        {"2026-01-31 10:20", false, std::nullopt},
        {"2026-01-31x", false, std::nullopt},
        {"31.01.2026", false, std::nullopt},
        {"yesterday", false, std::nullopt},
        {"2026-01-31T10:20:30.Z", false, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_date_arg(c.text, c.end_of_day), c.expected) << c.text;
    }
}

TEST(CheckDateArgs, DefaultsRefusalsAndIgnoredTypes) {
    EXPECT_FALSE(check_date_args(json::object()).range);
    EXPECT_FALSE(check_date_args(json::object()).error);
    EXPECT_FALSE(check_date_args({{"since", 5}, {"until", nullptr}}).range);
    EXPECT_FALSE(check_date_args(json::array()).range);

    // The missing until defaults to the current time, so a clock reading on either side of the
    // call brackets it without a tolerance.
    const std::int64_t before = now_ms();
    const DateArgs since_only = check_date_args({{"since", "2026-01-31"}});
    ASSERT_TRUE(since_only.range);
    EXPECT_EQ(since_only.range->since, k20260131);
    EXPECT_GE(since_only.range->until, before);
    EXPECT_LE(since_only.range->until, now_ms());

    const DateArgs until_only = check_date_args({{"until", "2026-01-31"}, {"since", 3}});
    ASSERT_TRUE(until_only.range);
    // The open lower bound is -2^61. The numeric since counts as absent and does not turn the call
    // into an error.
    EXPECT_EQ(until_only.range->since, -2305843009213693952);
    EXPECT_EQ(until_only.range->until, k20260131 + 86399000);

    // A reversed pair passes through as given, neither swapped nor refused.
    const DateArgs reversed = check_date_args({{"since", "2026-02-01"}, {"until", "2026-01-31"}});
    ASSERT_TRUE(reversed.range);
    EXPECT_GT(reversed.range->since, reversed.range->until);

    // The message quotes the trimmed text, so an empty argument leaves two spaces in a row.
    EXPECT_EQ(check_date_args({{"since", ""}}).error,
              "since is not a recognizable date:  (example 2026-01-31)");
    EXPECT_EQ(check_date_args({{"since", " soon "}}).error,
              "since is not a recognizable date: soon (example 2026-01-31)");
    EXPECT_EQ(check_date_args({{"since", "2026-01-01"}, {"until", "later"}}).error,
              "until is not a recognizable date: later (example 2026-12-31)");
}

}  // namespace
}  // namespace lorvane::mcp
