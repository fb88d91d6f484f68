/*
 * Checks how token use is logged to a file of JSON lines, summed per day and ISO week, and held
 * against limits. Recording appends a line and shortens the file once it grows too long; totals
 * read the same file back and have the shape that the budget JSON and the refusal text are made
 * from. Some files are written by hand to include broken lines, and the last test lets two
 * processes record at once.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcp/token_budget.hpp"
#include "support/temp_dir.hpp"

namespace lorvane::mcp {
namespace {

using nlohmann::json;

// The weekday and day of the year stay 0, so the week has to come from the date alone.
std::tm date(int year, int month, int day) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    return t;
}

// A final newline adds no empty entry, but blank lines in between are kept as empty strings, so a
// size check notices them.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// The token count goes in as raw JSON text, so a case can write a fraction, a negative number or a
// quoted string.
std::string usage_line(const UsagePeriodKeys& keys, const std::string& tokens) {
    return R"({"at":"x","day":")" + keys.day + R"(","tokens":)" + tokens +
           R"(,"tool":"ask_kb","week":")" + keys.week + "\"}\n";
}

TEST(UsagePeriodKeys, DayAndIsoWeek) {
    // An ISO week belongs to the year that holds its Thursday: for 2024-12-31 that is 2 January
    // 2025, hence 2025-W01, and for 2027-01-01 it is 31 December 2026, hence 2026-W53.
    const struct {
        std::tm at;
        const char* day;
        const char* week;
    } cases[] = {
        {date(2026, 12, 16), "2026-12-16", "2026-W51"},
        {date(2024, 12, 31), "2024-12-31", "2025-W01"},
        {date(2027, 1, 1), "2027-01-01", "2026-W53"},
        {date(2026, 1, 4), "2026-01-04", "2026-W01"},  // a Sunday ends the week
        {date(2026, 1, 5), "2026-01-05", "2026-W02"},  // and Monday begins the next
    };
    for (const auto& c : cases) {
        const UsagePeriodKeys keys = usage_period_keys(c.at);
        EXPECT_EQ(keys.day, c.day);
        EXPECT_EQ(keys.week, c.week) << c.day;
    }
}

TEST(TokenUsageTotals, SumsTodayAndThisWeekSkippingWhatIsNotACount) {
    test::TempDir dir;
    const UsagePeriodKeys now = usage_period_keys();
    // Day and week are matched apart from each other: a line with these keys counts for the week
    // only, one with the next keys for the day only.
    const UsagePeriodKeys other_day{"1999-01-01", now.week};
    const UsagePeriodKeys other_week{now.day, "1999-W01"};
    test::write_file(dir / "u.jsonl", usage_line(now, "100") + usage_line(now, "12.5") +
                                          usage_line(now, "-3") + usage_line(now, "\"7\"") +
                                          "not json\n\n  \r\n" + usage_line(other_day, "20") +
                                          usage_line(other_week, "4") +
                                          usage_line(now, "1").substr(0, 20) + "\n" + "[1,2]\r\n" +
                                          usage_line(now, "18446744073709551615"));
    const TokenBudgetStatus status = token_usage_totals({dir / "u.jsonl", 1000, 5000});
    EXPECT_EQ(status.daily_limit, 1000u);
    EXPECT_EQ(status.weekly_limit, 5000u);
    EXPECT_EQ(status.used_today, UINT64_MAX);  // saturates instead of wrapping
    EXPECT_EQ(status.used_week, UINT64_MAX);

    // Without the huge count the sums are plain: 100 + 4 for today, 100 + 20 for the week.
    test::write_file(dir / "v.jsonl", usage_line(now, "100") + usage_line(other_day, "20") +
                                          usage_line(other_week, "4"));
    const TokenBudgetStatus plain = token_usage_totals({dir / "v.jsonl", 0, 0});
    EXPECT_EQ(plain.used_today, 104u);
    EXPECT_EQ(plain.used_week, 120u);

    const TokenBudgetStatus missing = token_usage_totals({dir / "none.jsonl", 3, 4});
    EXPECT_EQ(missing.used_today, 0u);
    EXPECT_EQ(missing.used_week, 0u);
}

TEST(TokenBudget, ObjectAndRefusals) {
    // The fields are daily limit, weekly limit, used today and used this week. A limit of 0 means
    // no limit, so what is left is null rather than 0.
    EXPECT_EQ(token_budget_json({0, 0, 5, 9}).dump(),
              R"({"daily_left":null,"daily_limit":0,"used_today":5,"used_week":9,)"
              R"("weekly_left":null,"weekly_limit":0})");
    // Use past the limit leaves 0, not a negative or wrapped number; the week has 5000 - 1500 =
    // 3500 left.
    EXPECT_EQ(token_budget_json({1000, 5000, 1500, 1500}).dump(),
              R"({"daily_left":0,"daily_limit":1000,"used_today":1500,"used_week":1500,)"
              R"("weekly_left":3500,"weekly_limit":5000})");

    // Reaching the limit is enough to refuse: 1000 of 1000 is refused, 999 is not.
    EXPECT_EQ(token_budget_refusal({1000, 0, 1000, 1000}),
              "daily token budget exhausted (1000 / 1000). The breaker is active; it resets "
              "tomorrow. Raise daily_token_budget in mcp.json if you really need more");
    EXPECT_EQ(token_budget_refusal({1000, 0, 999, 999}), std::nullopt);
    EXPECT_EQ(token_budget_refusal({0, 0, UINT64_MAX, UINT64_MAX}), std::nullopt);
    // Both used up: the daily text only.
    EXPECT_EQ(token_budget_refusal({10, 10, 10, 10})->rfind("daily", 0), 0u);
    EXPECT_EQ(token_budget_refusal({0, 10, 99, 12}),
              "weekly token budget exhausted (12 / 10). The breaker is active; it resets next "
              "Monday. Raise weekly_token_budget in mcp.json if you really need more");
}

TEST(RecordTokenUsage, AppendsOneSortedLineAndCreatesTheFolder) {
    test::TempDir dir;
    const UsageBudget budget{dir / "a" / "b" / "mcp-usage.jsonl", 0, 0};
    record_token_usage(budget, 1834, "ask_kb");
    const auto lines = lines_of(test::read_file(budget.path));
    ASSERT_EQ(lines.size(), 1u);
    const json line = json::parse(lines[0]);
    const UsagePeriodKeys keys = usage_period_keys();
    EXPECT_EQ(line["day"], keys.day);
    EXPECT_EQ(line["week"], keys.week);
    EXPECT_EQ(line["tokens"], 1834);
    EXPECT_EQ(line["tool"], "ask_kb");
    EXPECT_EQ(line["at"].get<std::string>().size(), 19u);
    // Looks at the raw line because parsing would lose the order of the keys.
    EXPECT_EQ(lines[0].rfind(R"({"at":")", 0), 0u);
    EXPECT_NE(lines[0].find(R"(","day":")"), std::string::npos);
    EXPECT_EQ(token_usage_totals(budget).used_today, 1834u);
}

TEST(RecordTokenUsage, CompactsPast3000LinesToTheLast1500) {
    test::TempDir dir;
    const UsageBudget budget{dir / "mcp-usage.jsonl", 0, 0};
    const UsagePeriodKeys keys = usage_period_keys();
    std::string text;
    for (int i = 0; i < 3000; ++i) {
        text += usage_line(keys, std::to_string(i));
        // These blank lines must be dropped: if they were kept, the last 1500 lines would start at
        // a number above 1501.
        if (i % 100 == 0) {
            text += "   \r\n\n";
        }
    }
    test::write_file(budget.path, text);
    record_token_usage(budget, 3000, "ask_kb");  // line 3001
    const auto lines = lines_of(test::read_file(budget.path));
    ASSERT_EQ(lines.size(), 1500u);
    EXPECT_EQ(json::parse(lines.front())["tokens"], 1501);
    EXPECT_EQ(json::parse(lines.back())["tokens"], 3000);
    EXPECT_FALSE(std::filesystem::exists(dir / "mcp-usage.tmp"));

    // At 3000 lines or fewer nothing is rewritten.
    test::write_file(budget.path, text.substr(0, text.size() / 2));
    record_token_usage(budget, 1, "ask_kb");
    // A compaction would have cut the file to 1500 lines.
    EXPECT_GT(lines_of(test::read_file(budget.path)).size(), 1500u);
}

// A compaction in one process while another appends: every line appended after the
// compaction's read must survive its rename.
TEST(RecordTokenUsage, CompactionRacingAnotherProcessLosesNoLine) {
    test::TempDir dir;
    const UsageBudget budget{dir / "mcp-usage.jsonl", 0, 0};
    const UsagePeriodKeys keys = usage_period_keys();
    std::string text;
    // Ten short of 3000, so the eleventh append, from whichever process, sets off the compaction.
    for (int i = 0; i < 2990; ++i) {
        text += usage_line(keys, "0");
    }
    test::write_file(budget.path, text);

    constexpr int kEach = 400;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (int i = 0; i < kEach; ++i) {
            // Each process has its own range of numbers, so an appended line can be traced and
            // must not occur twice; just the filler value 0 may repeat.
            record_token_usage(budget, 100000 + i, "child");
        }
        // _exit skips the destructors, among them that of the TempDir the parent still uses.
        _exit(0);
    }
    for (int i = 0; i < kEach; ++i) {
        record_token_usage(budget, 200000 + i, "parent");
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // One compaction, at the 3001st line; every later append is kept.
    const auto lines = lines_of(test::read_file(budget.path));
    // 2990 + 800 - 3001 = 789 appends follow the compaction. With 1500 kept that makes 2289 lines,
    // too few for a second one.
    EXPECT_EQ(lines.size(), kUsageLinesKept + (2990 + 2 * kEach - 3001));
    std::set<std::uint64_t> seen;
    for (const auto& line : lines) {
        const json value = json::parse(line);
        EXPECT_TRUE(seen.insert(value["tokens"].get<std::uint64_t>()).second ||
                    value["tokens"] == 0);
    }
    EXPECT_TRUE(seen.count(100000 + kEach - 1));
    EXPECT_TRUE(seen.count(200000 + kEach - 1));
}

}  // namespace
}  // namespace lorvane::mcp
