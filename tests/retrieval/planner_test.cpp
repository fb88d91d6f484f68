/*
 * Checks query planning, where a question string, a view and a fixed clock become a plan holding
 * stage scope, intent, time range, required terms and tags. The main table runs whole questions
 * through plan_query, and later tests probe its helpers directly with month arithmetic, recent
 * spans and other people's views. Expected ranges come from small calendar helpers computed apart
 * from the planner, so an error in the planner's own date code cannot hide in them.
 */
#include "retrieval/planner/planner.hpp"

#include <gtest/gtest.h>

namespace lorvane::retrieval {
namespace {

using namespace std::chrono;

// Dividing the day count by milliseconds(1) converts both to a common unit and yields a plain
// integer.
std::int64_t utc_ms(int y, unsigned m, unsigned d) {
    return sys_days(year_month_day{year(y), month(m), day(d)}).time_since_epoch() / milliseconds(1);
}

// Whole UTC month / year ranges, both ends inclusive.
TimeRange month_of(int y, unsigned m) {
    // December rolls over to January of the next year. month_of(2024, 12) therefore ends one
    // millisecond before 2025-01-01.
    const int ny = m == 12 ? y + 1 : y;
    const unsigned nm = m == 12 ? 1 : m + 1;
    return {utc_ms(y, m, 1), utc_ms(ny, nm, 1) - 1};
}
TimeRange year_of(int y) {
    return {utc_ms(y, 1, 1), utc_ms(y + 1, 1, 1) - 1};
}

// 2026-12-18T12:00:00Z
const std::int64_t kNow = utc_ms(2026, 12, 18) + 12 * 3'600'000;
// One day in milliseconds. Spans are subtracted from kNow directly, so they keep its noon time
// instead of snapping to midnight.
constexpr std::int64_t kDay = 86'400'000;

struct PlanCase {
    const char* question;
    // Stage and intent are decided separately: asking to compare "my view" with someone's summary
    // gives OpinionOnly together with Summary.
    StageScope stage;
    domain::Intent intent;
    // Empty means the question sets no time limit.
    std::optional<TimeRange> range;
};

TEST(Planner, StageIntentAndTimeRange) {
    // Rows pin precedence as well as matching. Month 13, month 0 or an overflowing month falls
    // back to the whole year, and the year 1899 is ignored so that a relative word after it can
    // still apply. 前年 wins over 去年, which gives 2024 with the clock in 2026. A range turns an
    // otherwise factual question into Timeline, while Opinion or Summary wording keeps its own
    // intent. A recent word without a usable span means 90 days, as with the spaced "3 天", 0 or
    // 5000 days.
    const PlanCase cases[] = {
        {"", StageScope::PreferOpinion, domain::Intent::Factual, {}},
        {" \u3000 ", StageScope::PreferOpinion, domain::Intent::Factual, {}},
        {"我觉得向量检索怎么样", StageScope::OpinionOnly, domain::Intent::Opinion, {}},
        {"你怎么看这个方案", StageScope::PreferOpinion, domain::Intent::Opinion, {}},
        {"你自己怎么看", StageScope::OpinionOnly, domain::Intent::Opinion, {}},
        {"他们的看法是什么", StageScope::PreferOpinion, domain::Intent::Opinion, {}},
        {"我想知道他们的看法", StageScope::PreferOpinion, domain::Intent::Opinion, {}},
        {"我对这件事的看法", StageScope::OpinionOnly, domain::Intent::Opinion, {}},
        {"我以前怎么安排周报", StageScope::PreferOpinion, domain::Intent::Opinion, {}},
        {"对比我的看法和他的总结", StageScope::OpinionOnly, domain::Intent::Summary, {}},
        {"向量检索和关键词检索的区别", StageScope::PreferOpinion, domain::Intent::Comparison, {}},
        {"我的观点怎么变了", StageScope::OpinionOnly, domain::Intent::Timeline, {}},
        {"2023年3月的会议记录", StageScope::PreferOpinion, domain::Intent::Timeline,
         month_of(2023, 3)},
        {"2024-11", StageScope::PreferOpinion, domain::Intent::Timeline, month_of(2024, 11)},
        {"2024/12 总结", StageScope::PreferOpinion, domain::Intent::Summary, month_of(2024, 12)},
        {"2024年13月", StageScope::PreferOpinion, domain::Intent::Timeline, year_of(2024)},
        {"2024年0月", StageScope::PreferOpinion, domain::Intent::Timeline, year_of(2024)},
        {"2024年999999999999999999999999月", StageScope::PreferOpinion, domain::Intent::Timeline,
         year_of(2024)},
        {"1899年的事", StageScope::PreferOpinion, domain::Intent::Factual, {}},
        {"1899年去年", StageScope::PreferOpinion, domain::Intent::Timeline, year_of(2025)},
        {"编号12345的工单", StageScope::PreferOpinion, domain::Intent::Factual, {}},
        {"ISO 27001 认证", StageScope::PreferOpinion, domain::Intent::Factual, {}},
        {"去年和前年", StageScope::PreferOpinion, domain::Intent::Timeline, year_of(2024)},
        {"上一年的计划", StageScope::PreferOpinion, domain::Intent::Timeline, year_of(2025)},
        {"今年读了什么", StageScope::PreferOpinion, domain::Intent::Timeline,
         TimeRange{utc_ms(2026, 1, 1), kNow}},
        {"上个月的周报", StageScope::PreferOpinion, domain::Intent::Timeline, month_of(2026, 11)},
        {"这个月的周报", StageScope::PreferOpinion, domain::Intent::Timeline, month_of(2026, 12)},
        {"最近3个月", StageScope::PreferOpinion, domain::Intent::Timeline,
         TimeRange{kNow - 90 * kDay, kNow}},
        {"最近两周", StageScope::PreferOpinion, domain::Intent::Timeline,
         TimeRange{kNow - 14 * kDay, kNow}},
        {"最近 3 天", StageScope::PreferOpinion, domain::Intent::Timeline,
         TimeRange{kNow - 90 * kDay, kNow}},
        {"最近0天", StageScope::PreferOpinion, domain::Intent::Timeline,
         TimeRange{kNow - 90 * kDay, kNow}},
        {"最近5000天", StageScope::PreferOpinion, domain::Intent::Timeline,
         TimeRange{kNow - 90 * kDay, kNow}},
        {"附近3天", StageScope::PreferOpinion, domain::Intent::Timeline,
         TimeRange{kNow - 3 * kDay, kNow}},
        {"近期的想法", StageScope::PreferOpinion, domain::Intent::Opinion,
         TimeRange{kNow - 90 * kDay, kNow}},
        {"近期的会议", StageScope::PreferOpinion, domain::Intent::Timeline,
         TimeRange{kNow - 90 * kDay, kNow}},
    };
    for (const auto& c : cases) {
        const QueryPlan plan = plan_query(c.question, domain::RetrievalView::MaterialLib, kNow);
        EXPECT_EQ(plan.stage_scope, c.stage) << c.question;
        EXPECT_EQ(plan.intent, c.intent) << c.question;
        EXPECT_EQ(plan.time_range, c.range) << c.question;
        EXPECT_EQ(plan.view, domain::RetrievalView::MaterialLib);
        // None of these questions may narrow the plan by scope, even when they yield a time range.
        EXPECT_TRUE(plan.scope.empty());
    }
}

TEST(Planner, MonthArithmeticAcrossYearBoundaries) {
    // The last day of a month, slightly past midnight, shows that the month is shifted as a
    // calendar unit. Going back a fixed number of days could land in the wrong month.
    const std::int64_t january = utc_ms(2027, 1, 31) + 5;
    EXPECT_EQ(plan_query("上个月", domain::RetrievalView::All, january).time_range,
              month_of(2026, 12));
    EXPECT_EQ(plan_query("本月", domain::RetrievalView::All, january).time_range,
              month_of(2027, 1));
    EXPECT_EQ(plan_query("前年", domain::RetrievalView::All, january).time_range, year_of(2025));
    // Fifteen months before March 2024 crosses two year boundaries: three steps reach December
    // 2023 and twelve more reach December 2022.
    EXPECT_EQ(month_range(utc_ms(2024, 3, 15), -15), month_of(2022, 12));
    // Years that std::chrono::year cannot hold, above 32767, give no range instead of a wrapped
    // date. The month version gets there by adding 40000 years' worth of months.
    EXPECT_EQ(year_range(40000), std::nullopt);
    EXPECT_EQ(month_range(kNow, 12 * 40000), std::nullopt);
}

TEST(Planner, RecentSpans) {
    // Units become fixed day counts: a month is 30, a week 7 and a year 365, so twelve weeks give
    // 84. Chinese numerals are read up to forms like 二十五, but 十十 is rejected. A space before the
    // number, an unknown unit or an overflowing number gives no value, and the first span in the
    // text wins.
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {"最近3个月", 90},
        {"最近两周", 14},
        {"近十天", 10},
        {"最近二十五天", 25},
        {"最近一年", 365},
        {"最近十二个星期", 84},
        {"最近三十天", 30},
        {"最近十十天", {}},
        {"最近 3 天", {}},
        {"最近", {}},
        {"没有时间词", {}},
        {"最近3次", {}},
        {"最近99999999999999999999999天", {}},
        {"近7日", 7},
        {"最近3天的近5天", 3},
    };
    for (const auto& [text, days] : cases) {
        EXPECT_EQ(parse_recent_span(text), days) << text;
    }
}

TEST(Planner, ExactTermsAndTags) {
    const QueryPlan plan = plan_query("查一下 \"alpha beta\" 和 API-next 的 AI 用法 “未闭合 abc",
                                      domain::RetrievalView::All, kNow);
    // Terms come out in byte order, capitals first. A quoted phrase is kept whole and its words
    // are also listed singly. The two-letter AI is left out, and the unclosed quote adds no phrase
    // although abc after it still counts.
    EXPECT_EQ(plan.require,
              (std::vector<std::string>{"API-next", "abc", "alpha", "alpha beta", "beta"}));
    EXPECT_EQ(plan.query, "查一下 \"alpha beta\" 和 API-next 的 AI 用法 “未闭合 abc");

    const QueryPlan quoted =
        plan_query("「向量」与『检索」 “ 空 ” \"\"", domain::RetrievalView::All, kNow);
    // Each quote style is recognised, padding inside the quotes is trimmed, and an empty pair adds
    // nothing.
    EXPECT_EQ(quoted.require, (std::vector<std::string>{"向量", "检索", "空"}));

    const QueryPlan tagged = plan_query("#RAG #rag #a #2024 #读书。 #RAG/进阶 #--x-- #",
                                        domain::RetrievalView::All, kNow);
    // Tags are lower-cased, deduplicated and kept in order of first appearance. The single letter,
    // the number-only tag and the lone # are dropped, and the full stop ends 读书.
    EXPECT_EQ(tagged.tags, (std::vector<std::string>{"rag", "读书", "rag/进阶", "--x--"}));
}

TEST(Planner, OtherPersonsView) {
    // A Latin name or a pronoun before the phrase counts as another person, but the Chinese name
    // below does not. Blanks between the pronoun and the phrase are skipped, and blanks alone are
    // nobody.
    EXPECT_TRUE(mentions_other_view("Tom的看法"));
    EXPECT_TRUE(mentions_other_view("他们 的看法"));
    EXPECT_FALSE(mentions_other_view("张三的看法"));
    EXPECT_FALSE(mentions_other_view("的看法"));
    EXPECT_FALSE(mentions_other_view("  的看法"));
    // Only the first occurrence of a phrase counts; a later phrase can still decide.
    EXPECT_FALSE(mentions_other_view("张三的看法，他的看法"));
    EXPECT_TRUE(mentions_other_view("张三的看法，他怎么看"));
    EXPECT_EQ(intent_name(domain::Intent::Summary), "summary");
    EXPECT_EQ(stage_scope_label(StageScope::OpinionOnly), "stage=opinion only");
}

}  // namespace
}  // namespace lorvane::retrieval
