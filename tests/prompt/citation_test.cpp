/*
 * Checks how an answer's source markers, such as [S2], are turned into numbered citations. Each
 * case passes an answer and a list of sources to validate_citations and compares the rewritten
 * text, the citations, the unknown ids and the sources left uncited. Two helpers build sources
 * from bare ids and flatten citations to short strings, which keeps the table readable.
 */
#include "prompt/citation.hpp"

#include <gtest/gtest.h>

namespace lorvane::prompt {
namespace {

using Ids = std::vector<std::string>;

std::vector<retrieval::ContextSource> sources_named(const Ids& ids) {
    std::vector<retrieval::ContextSource> sources;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        retrieval::ContextSource s;
        s.source_id = ids[i];
        // Numbered by position, so two sources with the same id can still be told apart by their
        // chunk.
        s.chunk_id = "c" + std::to_string(i + 1);
        sources.push_back(std::move(s));
    }
    return sources;
}

// Flattens each citation to "id=number": S2 cited first becomes "S2=1".
Ids ids_of(const std::vector<Citation>& citations) {
    Ids ids;
    for (const Citation& c : citations)
        ids.push_back(c.source_id + "=" + std::to_string(c.number));
    return ids;
}

// Numbers follow the first appearance in the answer, not the source order. Dropping an unknown
// marker also takes one space before it if a space, punctuation or the end follows, but keeps it
// before a word: "Fact [S9]more" becomes "Fact more". Ids match without regard to case, yet "S01"
// is not "S1". Unknown ids come back once each in text order, so S10 stands before S9, while
// uncited ones keep the source order.
TEST(CitationCheck, RewritesDropsAndReports) {
    const Ids two = {"S1", "S2"};
    const Ids three = {"S1", "S2", "S3"};
    const struct {
        const char* answer;
        Ids sources;
        const char* want;
        Ids cited;  // id=number, in order
        Ids invalid;
        Ids uncited;
    } cases[] = {
        {"A [S1] B [S2] C [S1]", two, "A [1] B [2] C [1]", {"S1=1", "S2=2"}, {}, {}},
        {"[S2] first, then [S1]", two, "[1] first, then [2]", {"S2=1", "S1=2"}, {}, {}},
        {"Fact [S9].", three, "Fact.", {}, {"S9"}, {"S1", "S2", "S3"}},
        {"Fact [S9] more", two, "Fact more", {}, {"S9"}, {"S1", "S2"}},
        {"Fact [S9]more", two, "Fact more", {}, {"S9"}, {"S1", "S2"}},
        {"事实\u3000[S9]。", two, "事实。", {}, {"S9"}, {"S1", "S2"}},
        {"事实\u3000[S9]对", two, "事实\u3000对", {}, {"S9"}, {"S1", "S2"}},
        {"x  [S9].", two, "x .", {}, {"S9"}, {"S1", "S2"}},  // one space only
        {"[s1]", two, "[1]", {"S1=1"}, {}, {"S2"}},
        {"[ S1 ]", two, "[1]", {"S1=1"}, {}, {"S2"}},
        {"[\u3000s2\t]", two, "[1]", {"S2=1"}, {}, {"S1"}},
        {"x [S01]", {"S1"}, "x", {}, {"S01"}, {"S1"}},
        {"[S] [S 1] [S1, S2] [S1a] [\uFF331]",
         {"S1"},
         "[S] [S 1] [S1, S2] [S1a] [\uFF331]",
         {},
         {},
         {"S1"}},
        {"unclosed [S1", {"S1"}, "unclosed [S1", {}, {}, {"S1"}},
        {"[[S1]", {"S1"}, "[[1]", {"S1=1"}, {}, {}},
        {"[note [S2] end", two, "[note [1] end", {"S2=1"}, {}, {"S1"}},
        {"a [S1 b [S2]", two, "a [S1 b [1]", {"S2=1"}, {}, {"S1"}},
        {"x [S9] y [S10] z [S9]", two, "x y z", {}, {"S10", "S9"}, {"S1", "S2"}},
        {"  no markers here \n", two, "no markers here", {}, {}, {"S1", "S2"}},
        {"a [S1] b", {}, "a b", {}, {"S1"}, {}},
        {"", two, "", {}, {}, {"S1", "S2"}},
        {"see [S2][S2]", {"S2", "S2"}, "see [1][1]", {"S2=1"}, {}, {}},
        {"only [S1]", {"S1", "S2", "S1"}, "only [1]", {"S1=1"}, {}, {"S2"}},
        {"none", {"S1", "S1"}, "none", {}, {}, {"S1", "S1"}},  // a repeated id twice
    };
    for (const auto& c : cases) {
        const auto sources = sources_named(c.sources);
        const CitationCheck got = validate_citations(c.answer, sources);
        EXPECT_EQ(got.answer, c.want) << c.answer;
        EXPECT_EQ(ids_of(got.citations), c.cited) << c.answer;
        EXPECT_EQ(got.invalid_citations, c.invalid) << c.answer;
        EXPECT_EQ(got.uncited_sources, c.uncited) << c.answer;
    }
}

// S2 stands for both c2 and c3, and the citation takes c2, the earlier one. Citing S2 again adds
// no second entry.
TEST(CitationCheck, CitationCarriesTheFirstSourcesChunk) {
    auto sources = sources_named({"S1", "S2", "S2"});
    const CitationCheck got = validate_citations("b [S2] a [S1] b [S2]", sources);
    EXPECT_EQ(got.citations, (std::vector<Citation>{{"S2", "c2", 1}, {"S1", "c1", 2}}));
}

TEST(CitationCheck, ManyOpenBracketsBeforeOneCloseStayLinear) {
    // Every "[" here ends the scan of the one before it, so this takes one pass.
    std::string answer(1 << 20, '[');
    answer += "S1]";
    const CitationCheck got = validate_citations(answer, sources_named({"S1"}));
    // Only the last bracket opens the marker, so 1048575 of the 1048576 remain as plain text
    // before "[1]".
    EXPECT_EQ(got.answer, std::string((1 << 20) - 1, '[') + "[1]");
}

}  // namespace
}  // namespace lorvane::prompt
