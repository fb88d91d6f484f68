/*
 * Tests the hard filter that removes hits a plan does not allow, and the helpers it rests on for
 * dates, tags and paths. Each filter case changes one default hit and one default plan, runs them
 * through the filter at a fixed time and names the rule that should drop the hit. The rules apply
 * in a fixed order and a dropped hit counts once, under the first rule it breaks. The helper
 * tables then pin the accepted spellings and the edge cases that the filter cases do not reach.
 */
#include "retrieval/filters.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "hit_fixture.hpp"

namespace lorvane::retrieval {
namespace {

using namespace std::chrono;

// Builds the expected times from calendar parts instead of magic numbers. Dividing the duration by
// one millisecond gives a plain integer count since 1970.
std::int64_t utc_ms(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
    return (sys_days(year_month_day{year(y), month(m), day(d)}) + hours(hh) + minutes(mm) +
            seconds(ss))
               .time_since_epoch() /
           milliseconds(1);
}

// Noon matters: an expiry dated today is still good until the end of the day, while one at 11:00
// today has passed.
const std::int64_t kNow = utc_ms(2024, 6, 1, 12);

// The order follows the order in which the filter applies its rules, with Kept in front.
enum class Reason { Kept, Lifecycle, ViewStage, Expiry, TimeRange, Tags, Scope };

// One hit of a note under notes/, changed now, run through a plan; `setup` changes what
// the case is about.
struct FilterCase {
    const char* name;
    Reason want;
    std::function<void(RetrievalHit&, QueryPlan&)> setup;
};

// Returns the rule that dropped the single hit. The check that kept plus dropped equals 1 proves
// the hit is neither lost nor counted twice, so at most one counter is set and the first nonzero
// one is the answer. Scope is what remains when no other counter is set.
Reason run(const FilterCase& c) {
    RetrievalHit hit = test::make_hit("c1");
    hit.source_path = "notes/a.md";
    hit.doc_mtime_ms = kNow;
    QueryPlan plan;
    c.setup(hit, plan);
    const HardFilterOutcome out = apply_hard_filter({hit}, plan, kNow);
    const HardFilterCounts& d = out.dropped;
    EXPECT_EQ(out.kept.size() + d.total(), 1u) << c.name;
    if (!out.kept.empty())
        return Reason::Kept;
    if (d.lifecycle)
        return Reason::Lifecycle;
    if (d.view_stage)
        return Reason::ViewStage;
    if (d.expiry)
        return Reason::Expiry;
    if (d.time_range)
        return Reason::TimeRange;
    if (d.tags)
        return Reason::Tags;
    return Reason::Scope;
}

TEST(HardFilter, EachRuleInOrder) {
    using V = domain::RetrievalView;
    using L = domain::Lifecycle;
    using K = domain::KnowledgeStage;
    using H = RetrievalHit;
    using P = QueryPlan;
    // Both ends belong to the range, so the cases use the exact limits and then one millisecond
    // outside them. The lambdas copy the range, since they are stored in the table.
    const TimeRange may{utc_ms(2024, 5, 1), utc_ms(2024, 5, 31, 23, 59, 59)};
    const FilterCase cases[] = {
        {"active note, all view", Reason::Kept, [](H&, P&) {}},
        {"archived note outside archive", Reason::Lifecycle,
         [](H& h, P&) { h.doc_lifecycle = L::Archived; }},
        {"deleted note", Reason::Lifecycle, [](H& h, P&) { h.doc_lifecycle = L::Deleted; }},
        {"active note in archive", Reason::Lifecycle, [](H&, P& p) { p.view = V::ArchiveLib; }},
        {"archived note in archive", Reason::Kept,
         [](H& h, P& p) {
             // The archive view turns the lifecycle rule round: it wants archived notes and
             // refuses active ones. Deleted notes are refused in both kinds of view.
             p.view = V::ArchiveLib;
             h.doc_lifecycle = L::Archived;
         }},
        {"deleted note in archive", Reason::Lifecycle,
         [](H& h, P& p) {
             p.view = V::ArchiveLib;
             h.doc_lifecycle = L::Deleted;
         }},
        {"replaced chunk of a living note", Reason::Lifecycle,
         [](H& h, P&) { h.chunk_lifecycle = L::Archived; }},
        {"replaced chunk of a living note in timeline", Reason::Lifecycle,
         [](H& h, P& p) {
             // A chunk has its own lifecycle beside that of its note. A replaced chunk of a living
             // note stays hidden, and the timeline view makes no exception.
             p.view = V::TimelineLib;
             h.chunk_lifecycle = L::Deleted;
         }},
        {"archived chunk of an archived note in archive", Reason::Kept,
         [](H& h, P& p) {
             p.view = V::ArchiveLib;
             h.doc_lifecycle = L::Archived;
             h.chunk_lifecycle = L::Archived;
         }},
        {"raw in my opinions", Reason::ViewStage, [](H&, P& p) { p.view = V::MyOpinionLib; }},
        {"digest in my opinions", Reason::Kept,
         [](H& h, P& p) {
             p.view = V::MyOpinionLib;
             h.knowledge_stage = K::Digest;
         }},
        {"opinion in material", Reason::ViewStage,
         [](H& h, P& p) {
             p.view = V::MaterialLib;
             h.knowledge_stage = K::Opinion;
         }},
        {"opinion in all", Reason::Kept, [](H& h, P&) { h.knowledge_stage = K::Opinion; }},
        {"digest under opinion only", Reason::ViewStage,
         [](H& h, P& p) {
             // The plan's stage scope narrows further than the view: the view for all stages would
             // accept a digest, but opinion-only refuses it.
             p.stage_scope = StageScope::OpinionOnly;
             h.knowledge_stage = K::Digest;
         }},
        {"opinion under opinion only in timeline", Reason::Kept,
         [](H& h, P& p) {
             p.view = V::TimelineLib;
             p.stage_scope = StageScope::OpinionOnly;
             h.knowledge_stage = K::Opinion;
         }},
        {"expired yesterday", Reason::Expiry, [](H& h, P&) { h.expire_at = "2024-05-31"; }},
        {"expires today", Reason::Kept, [](H& h, P&) { h.expire_at = "2024-06-01"; }},
        {"expired an hour ago", Reason::Expiry,
         [](H& h, P&) { h.expire_at = "2024-06-01T11:00:00Z"; }},
        {"unreadable expiry", Reason::Kept, [](H& h, P&) { h.expire_at = "soon"; }},
        {"range start equals mtime", Reason::Kept,
         [may](H& h, P& p) {
             p.time_range = may;
             h.doc_mtime_ms = may.start_ms;
         }},
        {"range end equals mtime", Reason::Kept,
         [may](H& h, P& p) {
             p.time_range = may;
             h.doc_mtime_ms = may.end_ms;
         }},
        {"before range", Reason::TimeRange,
         [may](H& h, P& p) {
             p.time_range = may;
             h.doc_mtime_ms = may.start_ms - 1;
         }},
        {"after range", Reason::TimeRange,
         [may](H& h, P& p) {
             p.time_range = may;
             h.doc_mtime_ms = may.end_ms + 1;
         }},
        {"plan tag #Book, hit BOOK/notes", Reason::Kept,
         [](H& h, P& p) {
             // The leading # and letter case are ignored, and a plan tag also covers the tags
             // below it, so #Book accepts BOOK/notes. One matching tag on the hit is enough.
             p.tags = {"#Book"};
             h.tags = {"other", "BOOK/notes"};
         }},
        {"hit without tags", Reason::Tags, [](H&, P& p) { p.tags = {"book"}; }},
        {"one plan tag unmatched", Reason::Tags,
         [](H& h, P& p) {
             // Every tag of the plan must be met, so a hit with only the first of two is dropped.
             p.tags = {"book", "idea"};
             h.tags = {"book"};
         }},
        {"in scope", Reason::Kept,
         [](H&, P& p) {
             // Scopes work the other way round from tags: lying under one of the listed folders is
             // enough.
             p.scope = {"other/", "notes/"};
         }},
        {"out of scope", Reason::Scope, [](H&, P& p) { p.scope = {"notes2"}; }},
        {"several reasons count once, under the first", Reason::Lifecycle,
         [](H& h, P& p) {
             // This hit breaks the lifecycle, stage, expiry and tag rules at once, yet the total
             // must stay at 1.
             p.view = V::MaterialLib;
             p.tags = {"x"};
             h.doc_lifecycle = L::Archived;
             h.knowledge_stage = K::Opinion;
             h.expire_at = "2000-01-01";
         }},
        {"expiry before tags", Reason::Expiry,
         [](H& h, P& p) {
             p.tags = {"x"};
             h.expire_at = "2000-01-01";
         }},
    };
    for (const FilterCase& c : cases)
        EXPECT_EQ(run(c), c.want) << c.name;
}

TEST(HardFilter, KeepsOrderAndCountsPerRule) {
    std::vector<RetrievalHit> hits;
    for (const char* id : {"a", "b", "c", "d", "e"})
        hits.push_back(test::make_hit(id));
    // b is archived and also lacks the tag, so it counts under lifecycle alone. a and c lack only
    // the tag, which gives the tag count of 2, and d and e are kept in their input order.
    hits[1].doc_lifecycle = domain::Lifecycle::Archived;
    hits[3].tags = {"keep"};
    hits[4].tags = {"keep"};
    QueryPlan plan;
    plan.tags = {"keep"};
    const HardFilterOutcome out = apply_hard_filter(hits, plan, kNow);
    ASSERT_EQ(out.kept.size(), 2u);
    EXPECT_EQ(out.kept[0].chunk_id, "d");
    EXPECT_EQ(out.kept[1].chunk_id, "e");
    EXPECT_EQ(out.dropped, (HardFilterCounts{.lifecycle = 1, .tags = 2}));
}

TEST(DocDate, FormsAndEndOfDay) {
    // A date without a time means the whole day, so it reads as 23:59:59 UTC of that day.
    const std::int64_t end_of_may_first = utc_ms(2024, 5, 1, 23, 59, 59);
    // A form with T needs an offset and two-digit parts; a form with a space may omit the offset,
    // which then means UTC, and may use single digits. Offsets are taken off to reach UTC: 10:00
    // at +08:00 is 02:00, and 10:00:00.25 at -01:30 is 11:30 plus 250 ms. Anything else, including
    // 29 February in a common year, gives no value.
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {"2024-05-01", end_of_may_first},
        {"  2024-05-01\t", end_of_may_first},
        {"2024/05/01", end_of_may_first},
        {"2024-5-1", end_of_may_first},
        {"2024-05-01 23:59:59", end_of_may_first},
        {"2024-05-01T10:00:00+08:00", utc_ms(2024, 5, 1, 2)},
        {"2024-05-01t10:00:00Z", utc_ms(2024, 5, 1, 10)},
        {"2024-05-01 10:00:00z", utc_ms(2024, 5, 1, 10)},
        {"2024-05-01T10:00:00.25-01:30", utc_ms(2024, 5, 1, 11, 30) + 250},
        {"2024-02-29", utc_ms(2024, 2, 29, 23, 59, 59)},
        {"2023-02-29", std::nullopt},
        {"2024-05-01T10:00:00", std::nullopt},
        {"2024-05-01T25:00:00Z", std::nullopt},
        {"2024-05-01 10:00", std::nullopt},
        {"2024-05-01 9:05:07", utc_ms(2024, 5, 1, 9, 5, 7)},
        {"2024-5-1 9:5:7", utc_ms(2024, 5, 1, 9, 5, 7)},
        {"2024-5-1T10:00:00Z", std::nullopt},
        {"2024-05-01 9:00:00+08:00", std::nullopt},
        {"2024-05-01x", std::nullopt},
        {"soon", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const auto& [text, want] : cases)
        EXPECT_EQ(parse_doc_date(text), want) << text;
}

TEST(Tags, NormaliseAndMatchBelow) {
    // Outer spaces, all leading # signs and a space after them are removed, and lowering the case
    // must work beyond ASCII.
    EXPECT_EQ(normalize_tag("  ##Book/科幻 "), "book/科幻");
    EXPECT_EQ(normalize_tag("# Ä"), "ä");
    // A match needs the same tag or a slash after it, so book covers book/科幻 but not bookish, and
    // a child never covers its parent. A wanted tag that is empty after normalising, such as " #
    // ", accepts everything.
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"book", "book", true},     {"book", "book/科幻", true},   {"book/科幻", "book", false},
        {"book", "bookish", false}, {"#Book", "BOOK/notes", true}, {"", "anything", true},
        {" # ", "anything", true},  {"book", "#book", true},       {"Ä", "ä/x", true},
    };
    for (const auto& [wanted, tag, want] : cases) {
        EXPECT_EQ(tag_matches(wanted, tag), want) << wanted << " / " << tag;
    }
}

TEST(Scope, PrefixByWholeComponents) {
    // Repeated ./ at the front is removed, backslashes become slashes, outer spaces go and the
    // case is lowered.
    EXPECT_EQ(normalize_vault_path(" ././Notes\\Sub "), "notes/sub");
    // Whole components are compared, so notes/ covers notes itself but not notes2. A blank scope
    // means no limit, while one made only of slashes is not blank and does not match notes/a.md.
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"notes/a.md", "notes/", true},   {"notes", "notes/", true},
        {"notes2/b.md", "notes/", false}, {"notes/sub/x.md", "./Notes\\sub", true},
        {"notes/a.md", "///", false},     {"notes/a.md", "", true},
        {"notes/a.md", "  ", true},       {"Notes/A.md", "notes/a.md", true},
        {"notes\\a.md", "notes", true},
    };
    for (const auto& [path, scope, want] : cases) {
        EXPECT_EQ(path_in_scope(path, scope), want) << path << " in " << scope;
    }
}

}  // namespace
}  // namespace lorvane::retrieval
