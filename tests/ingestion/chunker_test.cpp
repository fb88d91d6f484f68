/*
 * Tests how Markdown is cut into chunks and how tokens are estimated. Text is divided into
 * sections at headings, then into paragraphs, and overlong paragraphs into sentences or, failing
 * that, fixed windows. These units are packed up to a target size, with some overlap, and small
 * chunks are merged at the end. Most tests switch off one stage or set an extreme target so that
 * another can be seen alone. Many results also pass through expect_consistent, which checks
 * offsets, counts and coverage.
 */
#include "ingestion/chunker/chunker.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config_store/app_config.hpp"
#include "domain/token_estimate.hpp"
#include "domain/utf8.hpp"
#include "ingestion/cjk_text.hpp"

namespace lorvane::ingestion {
namespace {

using test::cjk;

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        out += (i ? std::string(sep) : "") + parts[i];
    }
    return out;
}

std::vector<std::string> texts(const std::vector<ChunkDraft>& chunks) {
    std::vector<std::string> out;
    for (const ChunkDraft& c : chunks) {
        out.push_back(c.text);
    }
    return out;
}

// What every chunk list must satisfy, whatever the settings.
void expect_consistent(std::string_view body, const std::vector<ChunkDraft>& chunks) {
    // One flag for each character, not each byte, because chunk offsets count characters.
    std::vector<bool> covered(domain::utf8::length(body), false);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const ChunkDraft& c = chunks[i];
        SCOPED_TRACE(testing::Message() << "chunk " << i);
        EXPECT_EQ(c.chunk_index, i);
        // An empty or reversed range stops the check here, before the range is used to cut the
        // body.
        ASSERT_LT(c.start_char, c.end_char);
        EXPECT_EQ(c.text, domain::utf8::slice(body, c.start_char, c.end_char));
        EXPECT_EQ(c.end_char - c.start_char, domain::utf8::length(c.text));
        EXPECT_EQ(c.token_count, domain::estimate_tokens(c.text));
        EXPECT_FALSE(domain::utf8::trim(c.text).empty());
        if (i > 0) {
            // Starts must grow strictly, but a chunk may begin before the previous one ends, since
            // overlap repeats text.
            EXPECT_GT(c.start_char, chunks[i - 1].start_char);
        }
        for (std::size_t k = c.start_char; k < c.end_char; ++k) {
            covered[k] = true;
        }
    }
    // No text is lost: every character outside all chunks is white space.
    std::size_t pos = 0;
    for (std::size_t k = 0; pos < body.size(); ++k) {
        // decode moves pos past the character it reads, which is what ends this loop; k counts
        // characters alongside.
        const char32_t cp = domain::utf8::decode(body, pos);
        EXPECT_TRUE(covered[k] || domain::utf8::is_white_space(cp)) << "character " << k << " lost";
    }
}

// Chunks a body of ideograph paragraphs of the given token sizes and expects each chunk
// to hold exactly the listed paragraphs.
void expect_grouping(const std::vector<std::size_t>& sizes, const ChunkSettings& settings,
                     const std::vector<std::vector<std::size_t>>& groups) {
    std::vector<std::string> paragraphs;
    for (std::size_t n : sizes) {
        paragraphs.push_back(cjk(n));
    }
    // An ideograph is one token and white space is free, so a chunk's size is simply the sum of
    // its paragraphs.
    const std::string body = join(paragraphs, "\n\n");
    const auto chunks = chunk_markdown(body, settings);
    expect_consistent(body, chunks);
    std::vector<std::string> expected;
    for (const auto& members : groups) {
        std::vector<std::string> parts;
        for (std::size_t m : members) {
            parts.push_back(paragraphs[m]);
        }
        // Paragraphs within a chunk keep the blank line between them, as chunks are slices of the
        // body.
        expected.push_back(join(parts, "\n\n"));
    }
    EXPECT_EQ(texts(chunks), expected) << testing::PrintToString(sizes);
}

TEST(TokenEstimate, CountsCjkOnceAndOtherCharactersByQuarters) {
    struct Case {
        std::string text;
        std::size_t tokens;
    };
    // Each CJK character is one token. The other characters, white space left out, are counted
    // together, divided by four and rounded up: "hello world" has 10 letters and gives 3, and two
    // ideographs with "base" give 2 + 1 = 3.
    const std::vector<Case> cases = {
        {"", 0},
        {"hello world", 3},
        {"你好世界，", 5},
        {"abcd", 1},
        {"abcde", 2},
        {"a b c d e", 2},
        {"\t\r\n \u3000\u00a0\u2009", 0},
        {"。？", 1},      // CJK punctuation is not CJK
        {"ＡＢ", 1},      // nor are full-width forms
        {"ひらカタ", 4},  // kana are
        {"\U00020000\u3400\uf900", 3},
        {"😀😀", 1},
        {"知识 base", 3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(domain::estimate_tokens(c.text), c.tokens) << c.text;
    }
}

TEST(TokenEstimate, PrefixWithinBudget) {
    struct Case {
        std::string text;
        std::size_t budget;
        std::string prefix;
    };
    // The longest prefix that fits is expected. After two ideographs a budget of 2 is spent, so
    // even one letter is too much; a third token then covers all three letters. White space costs
    // nothing and is taken even with a budget of 0.
    const std::vector<Case> cases = {
        {"你好abc", 2, "你好"},    {"你好abc", 3, "你好abc"}, {"abcdefgh", 1, "abcd"},
        {"abcdefgh", 0, ""},       {"  a", 0, "  "},          {"", 4, ""},
        {cjk(600), 511, cjk(511)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(domain::prefix_within_tokens(c.text, c.budget), c.prefix)
            << c.text << " / " << c.budget;
    }
}

// A minimum of 0 turns merging off, so small chunks stay visible as they were packed. The other
// settings keep their defaults.
ChunkSettings no_merge() {
    ChunkSettings s;
    s.min_tokens = 0;
    return s;
}

TEST(Chunker, AcceptedHeadings) {
    struct Case {
        std::string line;
        std::optional<std::string> heading;  // none: the line is ordinary text
    };
    // Accepted are one to six hashes followed by a space, with an indent of three spaces and a
    // trailing carriage return allowed. Emphasis and code marks around the title are removed, and
    // nothing may be left empty. Refused are titles that look like code comments or tags, hold a
    // fence inside, have three sentence ends or run to 81 characters.
    const std::vector<Case> cases = {
        {"# Title", "Title"},
        {"   ## Indented", "Indented"},
        {"###### Six", "Six"},
        {"# Title\r", "Title"},
        {"## **Design**", "Design"},
        {"# ```code```", "code"},
        {"# 一。二。", "一。二。"},
        {"# " + std::string(80, 'h'), std::string(80, 'h')},
        {"#Title", std::nullopt},
        {"####### deep", std::nullopt},
        {"#\tTab", std::nullopt},
        {"#", std::nullopt},
        {"# a```b", std::nullopt},
        {"# a~~~b", std::nullopt},
        {"# //comment", std::nullopt},
        {"# /*block*/", std::nullopt},
        {"## #tag", std::nullopt},
        {"# ***", std::nullopt},
        {"# 一。二。三。", std::nullopt},
        {"# 好！吗？是。", std::nullopt},
        {"# " + std::string(81, 'h'), std::nullopt},
    };
    for (const Case& c : cases) {
        // The line before guarantees a section without a heading. An accepted heading opens a
        // second chunk, while a refused one stays in the first as ordinary text.
        const std::string body = "intro text\n" + c.line + "\nafter";
        const auto chunks = chunk_markdown(body, no_merge());
        expect_consistent(body, chunks);
        ASSERT_FALSE(chunks.empty());
        EXPECT_EQ(chunks.back().heading_path, c.heading) << c.line;
        EXPECT_EQ(chunks.size(), c.heading ? 2u : 1u) << c.line;
        EXPECT_EQ(chunks.front().heading_path, std::nullopt) << c.line;
    }
}

TEST(Chunker, HeadingChainsAndSectionStarts) {
    // A heading closes the open ones of its own level and deeper. D therefore replaces B and drops
    // C, giving "A > D", and E starts a new chain.
    const std::string body = "# A\na\n## B\nb\n### C\nc\n## D\nd\n# E\ne";
    const auto chunks = chunk_markdown(body, no_merge());
    expect_consistent(body, chunks);
    ASSERT_EQ(chunks.size(), 5u);
    const std::vector<std::string> paths = {"A", "A > B", "A > B > C", "A > D", "E"};
    for (std::size_t i = 0; i < paths.size(); ++i) {
        EXPECT_EQ(chunks[i].heading_path, paths[i]);
    }
    // The heading line is the first text of its section.
    EXPECT_EQ(texts(chunks), (std::vector<std::string>{"# A\na\n", "## B\nb\n", "### C\nc\n",
                                                       "## D\nd\n", "# E\ne"}));
}

TEST(Chunker, EmptyAndWhiteSpaceBodies) {
    for (const std::string body : {"", " \n\t\r\n\u3000"}) {
        EXPECT_TRUE(chunk_markdown(body, ChunkSettings{}).empty());
    }
}

TEST(Chunker, ParagraphsAtBareBlankLinesOnly) {
    struct Case {
        std::string body;
        std::vector<std::string> chunks;  // with target 1, every paragraph is its own chunk
    };
    // Two line feeds in a row make one break. With three, the odd one goes to the next paragraph;
    // with four there are two breaks and an empty paragraph, which is dropped. Spaces or carriage
    // returns between the line feeds prevent a break.
    const std::vector<Case> cases = {
        {"one\n\ntwo", {"one", "two"}},         {"one\n\n\ntwo", {"one", "\ntwo"}},
        {"one\n\n\n\ntwo\n\n", {"one", "two"}}, {"one\n  \ntwo", {"one\n  \ntwo"}},
        {"one\r\n\r\ntwo", {"one\r\n\r\ntwo"}}, {"  lead\n\n\n\n  \n\ntail ", {"  lead", "tail "}},
    };
    ChunkSettings settings = no_merge();
    settings.target_tokens = 1;
    for (const Case& c : cases) {
        const auto chunks = chunk_markdown(c.body, settings);
        expect_consistent(c.body, chunks);
        EXPECT_EQ(texts(chunks), c.chunks) << c.body;
    }
}

TEST(Chunker, SentencesOfOverlongParagraphs) {
    struct Case {
        std::string paragraph;
        std::uint64_t max_tokens;
        std::vector<std::string> chunks;  // with target 1, every unit is its own chunk
    };
    // Just paragraphs above max_tokens are split: the first has 35 characters besides spaces, thus
    // 9 tokens against a limit of 8. A Latin full stop ends a sentence when white space follows,
    // so "Dr." is cut off but "e.g.x" stays whole. Ideographic marks need no space. The white
    // space goes to the following sentence. In the last case 3 tokens allow 12 characters, and the
    // window ends after "ghi.j".
    const std::vector<Case> cases = {
        {"Dr. Smith went home. e.g.x stays! Why? end",
         8,
         {"Dr.", " Smith went home.", " e.g.x stays!", " Why?", " end"}},
        {"第一句。第二句！第三句；第四句？尾巴",
         5,
         {"第一句。", "第二句！", "第三句；", "第四句？", "尾巴"}},
        {"Wait... what?! a.。b", 3, {"Wait...", " what?!", " a.。", "b"}},
        // One sentence above the limit falls back to hard windows.
        {"abc.def ghi.jkl mno", 3, {"abc.def ghi.j", "kl mno"}},
    };
    for (const Case& c : cases) {
        ChunkSettings settings = no_merge();
        settings.max_tokens = c.max_tokens;
        settings.target_tokens = 1;
        const auto chunks = chunk_markdown(c.paragraph, settings);
        expect_consistent(c.paragraph, chunks);
        EXPECT_EQ(texts(chunks), c.chunks) << c.paragraph;
    }
}

TEST(Chunker, HardWindowsOfTwoThousandIdeographs) {
    const std::string body = cjk(2000);
    const auto chunks = chunk_markdown(body, ChunkSettings{});
    expect_consistent(body, chunks);
    std::vector<std::size_t> sizes;
    for (const ChunkDraft& c : chunks) {
        sizes.push_back(c.end_char - c.start_char);
    }
    // One paragraph without sentence ends is cut at the maximum of 450: four full windows make
    // 1800 and leave 200. Joining the rest to its neighbour would make 650, above the maximum.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{450, 450, 450, 450, 200}));
}

TEST(Chunker, HardWindowsCountQuartersIncrementally) {
    ChunkSettings settings = no_merge();
    // Ten tokens hold 40 letters. The space after them is free, so it still joins the first
    // window.
    settings.max_tokens = 10;
    settings.target_tokens = 1;
    // 41 letters: the 41st would make 11 tokens; a space never opens a window.
    const std::string body = std::string(40, 'a') + " " + std::string(41, 'b');
    const auto chunks = chunk_markdown(body, settings);
    expect_consistent(body, chunks);
    EXPECT_EQ(texts(chunks),
              (std::vector<std::string>{std::string(40, 'a') + " ", std::string(40, 'b'), "b"}));
}

TEST(Chunker, PackingWithOverlap) {
    struct Case {
        std::vector<std::size_t> units;                // tokens of each paragraph
        std::vector<std::vector<std::size_t>> chunks;  // paragraphs of each chunk
        std::uint64_t target = 380;
    };
    // A unit that would take the chunk past the target starts a new one: 379 + 1 fits 380, but 380
    // + 1 does not. The new chunk repeats trailing units if they are small enough: 40, or 30 + 20,
    // are carried over, but 150 is not. The overlap is also dropped when it would break the
    // maximum, as 40 + 420 = 460 exceeds 450. A target of 0 leaves each unit alone.
    const std::vector<Case> cases = {
        {{200, 150, 100}, {{0, 1}, {2}}}, {{300, 40, 200}, {{0, 1}, {1, 2}}},
        {{300, 40, 420}, {{0, 1}, {2}}},  {{300, 30, 20, 100}, {{0, 1, 2}, {1, 2, 3}}},
        {{380, 1}, {{0}, {1}}},           {{379, 1}, {{0, 1}}},
        {{5, 5, 5}, {{0}, {1}, {2}}, 0},
    };
    for (const Case& c : cases) {
        ChunkSettings settings = no_merge();
        settings.target_tokens = c.target;
        expect_grouping(c.units, settings, c.chunks);
    }
}

TEST(Chunker, MergingSmallChunks) {
    struct Case {
        std::vector<std::size_t> units;
        std::uint64_t min_tokens;
        std::vector<std::vector<std::size_t>> chunks;
    };
    // With target 60 and no overlap each unit packs alone, so only merging joins them.
    const std::vector<Case> cases = {
        {{50, 50, 50, 400}, 150, {{0, 1, 2}, {3}}},
        {{100, 400}, 150, {{0}, {1}}},
        {{200, 20}, 150, {{0}, {1}}},
        {{50, 50, 50}, 0, {{0}, {1}, {2}}},
    };
    for (const Case& c : cases) {
        // The values are target, maximum, overlap, minimum and heading length.
        expect_grouping(c.units, ChunkSettings{60, 450, 0, c.min_tokens, 80}, c.chunks);
    }
}

TEST(Chunker, HeadingOnlySectionAbsorbsItsSuccessor) {
    const std::string body = "# Head\n## Sub\n" + cjk(200) + "\n\n" + cjk(300);
    // The first section is just its heading line, about 2 tokens, and is merged into the first
    // chunk of Sub. The result keeps the path of the chunk it began with, though most of its text
    // belongs to Sub. Adding the 300 ideographs as well would make 503 tokens, over the maximum.
    const auto chunks = chunk_markdown(body, ChunkSettings{});
    expect_consistent(body, chunks);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].heading_path, "Head");
    EXPECT_EQ(chunks[0].text, "# Head\n## Sub\n" + cjk(200));
    EXPECT_EQ(chunks[1].heading_path, "Head > Sub");
}

TEST(Chunker, TextBeforeTheFirstHeading) {
    const std::string with_intro = "intro\n# Title\nbody";
    const auto intro = chunk_markdown(with_intro, no_merge());
    ASSERT_EQ(intro.size(), 2u);
    EXPECT_EQ(intro[0].heading_path, std::nullopt);
    EXPECT_EQ(intro[0].text, "intro\n");

    // A body that opens with a heading must not produce an empty chunk ahead of it.
    const auto headed = chunk_markdown("# Title\nbody", no_merge());
    ASSERT_EQ(headed.size(), 1u);
    EXPECT_EQ(headed[0].heading_path, "Title");
}

TEST(Chunker, CrlfSectionIsOneParagraph) {
    std::vector<std::string> lines;
    for (int i = 0; i < 6; ++i) {
        lines.push_back(cjk(100) + "。");
    }
    const std::string body = "# T\r\n" + join(lines, "\r\n\r\n");
    ChunkSettings settings = no_merge();
    const auto chunks = chunk_markdown(body, settings);
    expect_consistent(body, chunks);
    // 606 tokens in one paragraph: cut at its sentence ends, not at its blank lines.
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].heading_path, "T");
    // The blank lines between two sentences belong to the later one, so the second chunk opens
    // with them.
    EXPECT_TRUE(chunks[1].text.starts_with("\r\n\r\n")) << chunks[1].text;
}

TEST(Chunker, MixedNotesKeepExactOffsets) {
    std::string body = "前言 with 😀 emoji\r\n\r\n# 第一章 Intro\n";
    // Paragraphs end after every seventh sentence and new sections begin after numbers 12, 25 and
    // 38, so the cuts fall in varied places among one-, three- and four-byte characters.
    for (int i = 0; i < 40; ++i) {
        body += "Sentence " + std::to_string(i) + " mixes English and 中文内容。 ";
        if (i % 7 == 6) {
            body += "\n\n";
        }
        if (i % 13 == 12) {
            body += "\n## 小节 " + std::to_string(i) + "\n\n- item 😀\n- 项目\n\n";
        }
    }
    // 1200 ideographs in a row are longer than the maximum of each setting below, which forces
    // hard windows in every round.
    body += "\n\n" + cjk(1200) + "\n\n```\n# shell comment\n```\n";
    // The extremes matter here: a target of 0, and an overlap of 500 that is larger than target
    // and maximum together. Chunking must still advance and lose no text.
    const std::vector<ChunkSettings> settings = {
        ChunkSettings{}, no_merge(), ChunkSettings{50, 60, 20, 10, 80},
        ChunkSettings{0, 30, 10, 0, 10}, ChunkSettings{100, 120, 500, 99, 80}};
    for (const ChunkSettings& s : settings) {
        const auto chunks = chunk_markdown(body, s);
        expect_consistent(body, chunks);
        for (const ChunkDraft& c : chunks) {
            // The maximum holds after overlap and merging too, not just when units are first cut.
            EXPECT_LE(c.token_count, s.max_tokens) << c.text;
        }
    }
}

TEST(Chunker, SettingsFromConfiguration) {
    config_store::AppConfig config;
    // Five different values, so that two settings exchanged on the way would show.
    config.chunk_target_tokens = 11;
    config.chunk_max_tokens = 22;
    config.chunk_overlap_tokens = 33;
    config.chunk_min_tokens = 44;
    config.heading_max_chars = 55;
    const ChunkSettings s = chunk_settings(config);
    EXPECT_EQ(std::vector<std::uint64_t>({s.target_tokens, s.max_tokens, s.overlap_tokens,
                                          s.min_tokens, s.heading_max_chars}),
              std::vector<std::uint64_t>({11, 22, 33, 44, 55}));
}

}  // namespace
}  // namespace lorvane::ingestion
