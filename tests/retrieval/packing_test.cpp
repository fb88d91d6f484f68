/*
 * Checks how ranked hits become the numbered context text and the matching list of sources. Each
 * hit is laid out as a block with title, stage, date, heading and content; blocks are joined by an
 * empty line and counted against a token budget. The text shows trimmed values, while the source
 * entries keep title and chunk text as stored. The date helpers that fill the time line are tested
 * on their own at the end, including values outside the calendar range.
 */
#include "retrieval/packing.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "domain/token_estimate.hpp"
#include "hit_fixture.hpp"

namespace lorvane::retrieval {
namespace {

using test::make_hit;

RetrievalHit text_hit(std::string id, std::string text, std::string title = "T") {
    RetrievalHit hit = make_hit(std::move(id));
    hit.chunk_text = std::move(text);
    hit.source_title = std::move(title);
    return hit;
}

// Gives a text whose size grows with the count, so a test can place a block under or over the
// budget.
std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

std::vector<std::string> ids_of(const PackedContext& packed) {
    std::vector<std::string> ids;
    for (const ContextSource& source : packed.sources)
        ids.push_back(source.source_id);
    return ids;
}

TEST(PackContext, BlockLayoutExactBytes) {
    RetrievalHit first = text_hit("c1", "  第一段内容\n第二行  \n", "  周报模板 ");
    first.knowledge_stage = domain::KnowledgeStage::Digest;
    first.doc_mtime_ms = 1714552200000;  // 2024-05-01T08:30:00Z
    RetrievalHit second = text_hit("c2", "body", "Notes");
    second.heading_path = "A > B";
    // One millisecond before the epoch must round down to the day before; cutting toward zero
    // would give 1970-01-01.
    second.doc_mtime_ms = -1;

    const std::vector<RetrievalHit> hits = {first, second};
    // A budget of zero means no limit, not an empty context.
    const PackedContext packed = pack_context(hits, {.max_tokens = 0, .title_chars = 120});
    EXPECT_EQ(packed.text,
              "[S1]\n标题：周报模板\n阶段：digest\n时间：2024-05-01\n章节：-\n\n内容：\n"
              "第一段内容\n第二行\n\n"
              "[S2]\n标题：Notes\n阶段：raw\n时间：1969-12-31\n章节：A > B\n\n内容：\nbody");
    EXPECT_EQ(packed.skipped, 0u);
    ASSERT_EQ(packed.sources.size(), 2u);

    const ContextSource& s = packed.sources[0];
    EXPECT_EQ(s.source_id, "S1");
    EXPECT_EQ(s.chunk_id, "c1");
    EXPECT_EQ(s.source_title, "  周报模板 ");  // whole, as stored
    EXPECT_EQ(s.knowledge_stage, "digest");
    // A missing heading shows as a dash in the text but stays empty in the source entry.
    EXPECT_EQ(s.heading_path, std::nullopt);
    EXPECT_EQ(s.date, "2024-05-01");
    EXPECT_EQ(s.modified_at, "2024-05-01T08:30:00Z");
    EXPECT_EQ(s.chunk_text, first.chunk_text);  // untrimmed
    EXPECT_EQ(packed.sources[1].modified_at, "1969-12-31T23:59:59Z");
}

TEST(PackContext, EmptyListGivesEmptyContext) {
    const PackedContext packed = pack_context({}, {.max_tokens = 3000, .title_chars = 120});
    EXPECT_EQ(packed.text, "");
    EXPECT_TRUE(packed.sources.empty());
    EXPECT_EQ(packed.skipped, 0u);
}

TEST(PackContext, BudgetSkipsBlocksButKeepsTheirNumbers) {
    const std::vector<RetrievalHit> hits = {text_hit("a", repeat("字", 100)),
                                            text_hit("b", repeat("字", 500)),
                                            text_hit("c", repeat("字", 50))};
    // The 500-character block alone goes past 300, so it is passed over, and the smaller third one
    // is still tried and fits. It keeps the label S3, so labels follow the place in the hit list
    // and can have gaps.
    const PackedContext packed = pack_context(hits, {.max_tokens = 300, .title_chars = 120});
    EXPECT_EQ(ids_of(packed), (std::vector<std::string>{"S1", "S3"}));
    EXPECT_EQ(packed.sources[1].chunk_id, "c");
    EXPECT_EQ(packed.skipped, 1u);
    EXPECT_NE(packed.text.find("[S3]"), std::string::npos);

    const PackedContext unlimited = pack_context(hits, {.max_tokens = 0, .title_chars = 120});
    EXPECT_EQ(ids_of(unlimited), (std::vector<std::string>{"S1", "S2", "S3"}));

    // The first block goes in whatever its size.
    const std::vector<RetrievalHit> big = {text_hit("a", repeat("字", 500)),
                                           text_hit("b", "short")};
    // The first block alone exceeds 128 and uses up the budget, so even the short second one is
    // skipped.
    const PackedContext one = pack_context(big, {.max_tokens = 128, .title_chars = 120});
    EXPECT_EQ(ids_of(one), (std::vector<std::string>{"S1"}));
    EXPECT_EQ(one.skipped, 1u);
}

TEST(PackContext, BudgetAddsTheTwoEstimatesApart) {
    // Texts whose non-CJK counts leave remainders, so that estimating the joined text
    // would give less than the two estimates added.
    const std::vector<RetrievalHit> hits = {text_hit("a", "abcde"), text_hit("b", "vwxyz")};
    const PackOptions options{.max_tokens = 0, .title_chars = 120};
    // A span over just the first hit gives the first block by itself.
    const std::string first = pack_context({hits.data(), 1}, options).text;
    const std::string both = pack_context(hits, options).text;
    // The two extra characters are the newlines between the blocks.
    const std::string second_block = both.substr(first.size() + 2);
    const std::size_t separate =
        domain::estimate_tokens(first) + domain::estimate_tokens(second_block);
    // Checks that the texts suit the test: only when the joined estimate is smaller can the
    // budgets below tell the two ways of counting apart.
    ASSERT_LT(domain::estimate_tokens(both), separate);

    // A budget equal to the sum still admits both blocks, and one token less drops the second, so
    // the limit is inclusive.
    EXPECT_EQ(pack_context(hits, {.max_tokens = separate, .title_chars = 120}).sources.size(), 2u);
    const PackedContext tight =
        pack_context(hits, {.max_tokens = separate - 1, .title_chars = 120});
    EXPECT_EQ(tight.sources.size(), 1u);
    EXPECT_EQ(tight.skipped, 1u);
}

TEST(PackContext, TitleCuts) {
    struct Case {
        std::string title;
        std::size_t title_chars;
        std::string line;
    };
    // The padded title has nine characters: two spaces, five letters and two spaces. A limit of 8
    // cuts the last space and puts the ellipsis after the one that remains; a limit of 3 keeps
    // both leading spaces and one letter. Zero leaves the line empty, without an ellipsis.
    const Case cases[] = {
        {"  一二三四五  ", 9, "标题：一二三四五\n"},  // exactly 9 characters: trimmed
        {"  一二三四五  ", 8, "标题：  一二三四五 …\n"},
        {"  一二三四五  ", 3, "标题：  一…\n"},  // leading spaces of a cut title stay
        {"Anything", 0, "标题：\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title + "/" + std::to_string(c.title_chars));
        const std::vector<RetrievalHit> hits = {text_hit("a", "x", c.title)};
        // The budget stays at its default, which can't matter here because a first block goes in
        // whatever its size.
        const std::string text = pack_context(hits, {.title_chars = c.title_chars}).text;
        // The newline in front ties the match to the start of a line, so leading spaces count.
        EXPECT_NE(text.find("\n" + c.line), std::string::npos) << text;
    }
}

TEST(FormatUtcDate, CalendarRange) {
    struct Case {
        std::int64_t ms;
        std::string date;
        std::string seconds;
    };
    // The rows cover the epoch, the leap day of 2000, the last millisecond before year 1, and year
    // 10000, which takes a plus sign and a fifth digit. The two extreme integers lie outside the
    // calendar and give empty strings, so callers must expect an empty date.
    const Case cases[] = {
        {0, "1970-01-01", "1970-01-01T00:00:00Z"},
        {951782400000, "2000-02-29", "2000-02-29T00:00:00Z"},
        {-62135596800001, "0000-12-31", "0000-12-31T23:59:59Z"},
        {253402300800000, "+10000-01-01", "+10000-01-01T00:00:00Z"},
        {INT64_MAX, "", ""},
        {INT64_MIN, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ms);
        EXPECT_EQ(format_utc_date(c.ms), c.date);
        EXPECT_EQ(format_utc_seconds(c.ms), c.seconds);
    }
}

}  // namespace
}  // namespace lorvane::retrieval
