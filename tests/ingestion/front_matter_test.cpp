/*
 * Checks how the front matter block at the top of a note is split from its body and read into
 * tags, importance, stage and expiry date. Most tests are tables of input and expected result that
 * go through expect_reads, which compares the whole parsed result, warnings included. The last
 * test feeds parsed bodies to the chunker and verifies that adding the body's offset to a chunk's
 * offsets finds the same text in the original file. Offsets count characters, not bytes,
 * throughout.
 */
#include "ingestion/frontmatter/front_matter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domain/utf8.hpp"
#include "ingestion/chunker/chunker.hpp"

namespace lorvane::ingestion {
namespace {

// Three bytes in the file but a single character, so it adds 1 to an offset.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Defaults stand for "nothing found", so a case names only what differs. The tables fill this by
// position, which makes the field order part of their meaning: in {"", 0, {"x"}, {}, 2} the final
// 2 is the importance.
struct Expected {
    std::string body = {};
    std::size_t offset = 0;
    std::vector<std::string> tags = {};
    std::vector<std::string> warnings = {};
    std::optional<std::int64_t> importance = std::nullopt;
    std::optional<domain::KnowledgeStage> stage = std::nullopt;
    std::optional<std::string> expire_at = std::nullopt;
};

struct Case {
    std::string name;
    std::string text;
    Expected want;
};

// Uses EXPECT throughout, so one failing field does not hide the others, and the trace names the
// table row.
void expect_reads(const Case& c) {
    SCOPED_TRACE(c.name);
    const FrontMatter fm = parse_front_matter(c.text);
    EXPECT_EQ(fm.body, c.want.body);
    EXPECT_EQ(fm.body_char_offset, c.want.offset);
    EXPECT_EQ(fm.tags, c.want.tags);
    EXPECT_EQ(fm.warnings, c.want.warnings);
    EXPECT_EQ(fm.importance, c.want.importance);
    EXPECT_EQ(fm.knowledge_stage, c.want.stage);
    EXPECT_EQ(fm.expire_at, c.want.expire_at);
}

const char* const kNotClosed = "front matter was not closed; treated as no metadata";

// The offset is the number of characters before the body. For "closed by dots" that is 4 for the
// opener, 8 for the tags line and 4 for the closer, 16 in all; with CRLF the same lines take 5 + 9
// + 5 = 19. An unclosed block is handed back as body text and none of its keys are read, so
// importance: 9 there gives no clamping warning. A byte-order mark is still dropped from such a
// body, hence offset 1, yet a lone mark reports 0.
TEST(FrontMatter, BlockBoundaries) {
    const std::vector<Case> cases = {
        {"no block", "hello\n---\ntags: a\n---\n", {"hello\n---\ntags: a\n---\n"}},
        {"indented opener", " ---\ntags: a\n---\nbody", {" ---\ntags: a\n---\nbody"}},
        {"empty text", "", {""}},
        {"lone byte-order mark", std::string(kBom), {""}},
        {"byte-order mark, no block", std::string(kBom) + "hello", {"hello", 1}},
        {"empty block", "---\n---\nbody\n", {"body\n", 8}},
        {"closed by dots", "---\ntags: a\n...\nbody", {"body", 16, {"a"}}},
        {"fences with trailing spaces", "---  \ntags: a\n--- \t\nbody", {"body", 20, {"a"}}},
        {"closer is the last line", "---\ntags: a\n---", {"", 15, {"a"}}},
        {"not closed", "---\ntags: a\nbody", {"---\ntags: a\nbody", 0, {}, {kNotClosed}}},
        {"only the opener", "---\n", {"---\n", 0, {}, {kNotClosed}}},
        {"not closed, byte-order mark",
         std::string(kBom) + "---\nimportance: 9\n",
         {"---\nimportance: 9\n", 1, {}, {kNotClosed}}},
        {"byte-order mark counts one",
         std::string(kBom) + "---\ntags: alpha\n---\nbody",
         {"body", 21, {"alpha"}}},
        {"CRLF", "---\r\ntags: a\r\n---\r\nbody\r\n", {"body\r\n", 19, {"a"}}},
        {"offset counts characters", "---\ntags: 标签\n---\n正文", {"正文", 17, {"标签"}}},
        {"later fences are body text", "---\n---\n---\nx\n---\n", {"---\nx\n---\n", 8}},
    };
    for (const Case& c : cases) {
        expect_reads(c);
    }
}

// Tags come out sorted and without duplicates, whatever order or form they were written in.
// Brackets are stripped only as a pair, so "[a" keeps its own. An empty item is skipped, but a
// blank line ends a list, which turns the following "- z" into an unparsable line.
TEST(FrontMatter, Tags) {
    const std::vector<Case> cases = {
        {"inline list", "---\ntags: [b, 'a', \"c\", , b]\n---\n", {"", 0, {"a", "b", "c"}}},
        {"without brackets", "---\ntags: a, b\n---\n", {"", 0, {"a", "b"}}},
        {"one bracket stays", "---\ntags: [a, b\n---\n", {"", 0, {"[a", "b"}}},
        {"lone bracket", "---\ntags: [\n---\n", {"", 0, {"["}}},
        {"empty brackets", "---\ntags: []\n---\n", {"", 0}},
        {"list form",
         "---\ntags:\n  - x\n  - 'y'\n  -\n\n  - z\n---\n",
         {"", 0, {"x", "y"}, {"ignored an unparsable front matter line: - z"}}},
        {"list ends at another key",
         "---\ntags:\n- x\nimportance: 2\n---\n",
         {"", 0, {"x"}, {}, 2}},
        {"lines accumulate, keys fold case",
         "---\nTags: b\nTAGS:\n - a\ntag: ignored\n---\n",
         {"", 0, {"a", "b"}}},
        {"case-sensitive duplicates", "---\ntags: A, a, A\n---\n", {"", 0, {"A", "a"}}},
    };
    // Copies each case, because the expected offset is filled in from the text's length.
    for (Case c : cases) {
        c.want.offset = c.text.size();  // every block here is the whole (ASCII) text
        expect_reads(c);
    }
}

TEST(FrontMatter, ScalarKeys) {
    auto block = [](std::string lines) { return "---\n" + lines + "---\nx"; };
    // The two fence lines take four characters each. "importance: 4" with its newline is 14
    // characters, so the body starts at 22.
    auto at = [](std::string lines) { return 8 + lines.size(); };  // ASCII lines only
    struct Line {
        std::string lines;
        Expected want;
    };
    // A number outside the range is clamped and stored, while a value that is no integer, or too
    // large to hold, only adds a warning and leaves the field as it was: after "2" and then "x"
    // the importance is still 2. Stage follows the same rule. For expire_at, an empty value, ~ and
    // null leave an earlier date in place, but the null test is case-sensitive, so NULL is kept as
    // text. Warnings quote the value as written, quotation marks included.
    const std::vector<Line> lines = {
        {"importance: 4\n", {.importance = 4}},
        {"importance: '4'\n", {.importance = 4}},
        {"importance: +3\n", {.importance = 3}},
        {"importance: 0\n",
         {.warnings = {"importance=0 is outside 1~5; clamped to 1"}, .importance = 1}},
        {"importance: 9\n",
         {.warnings = {"importance=9 is outside 1~5; clamped to 5"}, .importance = 5}},
        {"importance: -2\n",
         {.warnings = {"importance=-2 is outside 1~5; clamped to 1"}, .importance = 1}},
        {"importance: 4.5\n",
         {.warnings = {"importance is not an integer: 4.5; using the default 3"}}},
        {"importance: 'high'\n",
         {.warnings = {"importance is not an integer: 'high'; using the default 3"}}},
        {"importance: +-3\n",
         {.warnings = {"importance is not an integer: +-3; using the default 3"}}},
        {"importance: 4 5\n",
         {.warnings = {"importance is not an integer: 4 5; using the default 3"}}},
        {"importance:\n", {.warnings = {"importance is not an integer: ; using the default 3"}}},
        {"importance: 99999999999999999999\n",
         {.warnings = {"importance is not an integer: 99999999999999999999; using the default 3"}}},
        {"importance: 2\nimportance: x\n",
         {.warnings = {"importance is not an integer: x; using the default 3"}, .importance = 2}},
        {"stage: Opinion\n", {.stage = domain::KnowledgeStage::Opinion}},
        {"knowledge_stage: \"digest\"\n", {.stage = domain::KnowledgeStage::Digest}},
        {"stage: idea\n",
         {.warnings = {"invalid knowledge_stage: idea (expected opinion/digest/raw); using the "
                       "default raw"}}},
        {"stage: digest\nstage: 'bogus'\n",
         {.warnings = {"invalid knowledge_stage: 'bogus' (expected opinion/digest/raw); using "
                       "the default raw"},
          .stage = domain::KnowledgeStage::Digest}},
        {"knowledge-stage: opinion\n", {}},
        {"expire_at: 2025-01-01\n", {.expire_at = "2025-01-01"}},
        {"expire_at: 2025-01-01T08:00:00Z\n", {.expire_at = "2025-01-01T08:00:00Z"}},
        {"expire_at: 2025-01-01\nexpire_at: ~\nexpire_at: null\nexpire_at:\n",
         {.expire_at = "2025-01-01"}},
        {"expire_at: '~'\n", {}},
        {"expire_at: NULL\n", {.expire_at = "NULL"}},
        {"# comment: yes\nsource: web\n\n", {}},
        {"just words\n", {.warnings = {"ignored an unparsable front matter line: just words"}}},
    };
    for (const Line& line : lines) {
        // Completes the row with what all rows share: the body is the "x" that block appends, and
        // the input lines double as the trace name.
        Expected want = line.want;
        want.body = "x";
        want.offset = at(line.lines);
        expect_reads({line.lines, block(line.lines), want});
    }
}

// One matching pair of quotes is removed, and only one, so "'x'" inside double quotes keeps its
// single quotes. Blanks are trimmed outside the quotes and inside them, and the ideographic space
// U+3000 counts as a blank. A lone quote cannot be a pair and stays.
TEST(FrontMatter, UnquoteValue) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  'a'  ", "a"},   {"\"a\"", "a"},         {"' a '", "a"}, {"'a\"", "'a\""},
        {"'a", "'a"},       {"a'", "a'"},           {"'", "'"},     {"''", ""},
        {"\"'x'\"", "'x'"}, {"\u3000x\u3000", "x"}, {"", ""},
    };
    for (const auto& [value, want] : cases) {
        EXPECT_EQ(unquote_value(value), want) << value;
    }
}

// Chunk offsets in the body plus the body's offset must locate each chunk in the file.
TEST(FrontMatter, BodyOffsetLocatesChunksInTheFile) {
    // Mixes characters of one, three and four bytes with both kinds of line ending, so that
    // counting bytes instead of characters would shift the slices.
    const std::string body = "# 标题 😀\n正文第一段。\n\n## Part\nsecond paragraph\r\n";
    const std::vector<std::string> files = {
        body,
        std::string(kBom) + body,
        "---\ntags: [a]\n---\n" + body,
        std::string(kBom) + "---\r\nstage: 观点\r\n...\r\n" + body,
        std::string(kBom) + "---\ntags: a\n" + body,  // never closed
    };
    ChunkSettings settings;
    settings.min_tokens = 0;
    for (const std::string& file : files) {
        const FrontMatter fm = parse_front_matter(file);
        const auto chunks = chunk_markdown(fm.body, settings);
        // Without this, a file that produced no chunks would pass the loop below unchecked.
        ASSERT_GE(chunks.size(), 2u) << file;
        for (const ChunkDraft& c : chunks) {
            // In the third file the block takes 4 + 10 + 4 = 18 characters, so a chunk at body
            // position 0 must be found at position 18 of the file.
            EXPECT_EQ(domain::utf8::slice(file, c.start_char + fm.body_char_offset,
                                          c.end_char + fm.body_char_offset),
                      c.text)
                << file;
        }
    }
}

}  // namespace
}  // namespace lorvane::ingestion
