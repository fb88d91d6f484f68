/*
 * Checks that tab-separated label text becomes EvalLabel values, and that a label plus a retrieval
 * result becomes an EvalRow and then a line of the result table. parse_error() turns a thrown
 * AppError into its message so that failures compare as strings, and hit() builds the retrieval
 * hits for the row test. Source hints join the two halves: they are read with the label and later
 * looked for among the paths of the hits.
 */
#include "eval/labels.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/error.hpp"
#include "eval/eval_row.hpp"
#include "support/temp_dir.hpp"

namespace lorvane::eval {
namespace {

// Returning a fixed text when nothing is thrown makes a missing error show up as a string
// mismatch.
std::string parse_error(std::string_view text) {
    try {
        parse_labels(text);
    } catch (const domain::AppError& e) {
        EXPECT_EQ(e.kind(), domain::ErrorKind::Invalid);
        return e.what();
    }
    return "no error";
}

TEST(ParseLabels, ReadsRowsHeadersAndComments) {
    // L1 has padded cells, which are trimmed, and a sixth column, which is dropped. A later line
    // whose first cell is id is skipped as a header too, while a row without an id is kept with an
    // empty one. L4 is skipped because question and expect are both blank; filling in just one of
    // them is an error, as the next test shows.
    const std::string text =
        "id\tquestion\texpect\tsource_hint\tnote\r\n"
        "# comment\n"
        "\n"
        "L1\t 番茄怎么炒 \t Answer \t a.md | b.md \t AUTO guess \textra\n"
        "  id\tagain a header\n"
        "L2\tweak one\t弱\n"
        "\tno id\tn\t\t\n"
        "L4\t\t\t\n";
    const std::vector<EvalLabel> labels = parse_labels(text);
    const std::vector<EvalLabel> expected = {
        {"L1", "番茄怎么炒", LabelExpect::Answer, "a.md | b.md", "AUTO guess"},
        {"L2", "weak one", LabelExpect::Weak, std::nullopt, std::nullopt},
        {"", "no id", LabelExpect::None, std::nullopt, std::nullopt},
    };
    EXPECT_EQ(labels, expected);
}

TEST(ParseLabels, FailuresNameTheLine) {
    EXPECT_EQ(parse_error("id\tquestion\texpect\n# only a comment\n"),
              "Invalid data: 标注文件里没有任何有效行（首行需为表头 "
              "id/question/expect/source_hint/note）");
    EXPECT_EQ(parse_error("id\tquestion\texpect\n\nL3\tonly two\r\n"),
              "Invalid data: 第 3 行只有 2 列，至少需要 id / question / expect 三列：L3\tonly two");
    EXPECT_EQ(parse_error("L1\t\tanswer\n"),
              "Invalid data: 第 1 行填了 expect=answer 但 question 是空的");
    EXPECT_EQ(parse_error("L1\tq\t \n"),
              "Invalid data: 第 1 行的期望值非法：''（只能是 answer / weak / none）");
    EXPECT_EQ(parse_error("L1\tq\tyes\nL2\tq\t\n"),
              "Invalid data: 第 1 行的期望值非法：'yes'（只能是 answer / weak / none）");
}

TEST(ParseLabelExpect, AcceptedWords) {
    // Case and surrounding blanks are ignored, but the whole word must match: answers is refused
    // although it begins with answer.
    const struct {
        const char* text;
        std::optional<LabelExpect> expect;
    } cases[] = {
        {"answer", LabelExpect::Answer}, {"Answer", LabelExpect::Answer},
        {"A", LabelExpect::Answer},      {"有", LabelExpect::Answer},
        {"W", LabelExpect::Weak},        {"  weak ", LabelExpect::Weak},
        {"弱", LabelExpect::Weak},       {"NONE", LabelExpect::None},
        {"n", LabelExpect::None},        {"无", LabelExpect::None},
        {"yes", std::nullopt},           {"", std::nullopt},
        {"answers", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_label_expect(c.text), c.expect) << c.text;
    }
}

TEST(LoadLabels, DropsTheByteOrderMarkAndReportsIo) {
    test::TempDir dir;
    test::write_file(dir / "labels.tsv", "\xEF\xBB\xBFid\tquestion\texpect\nL1\tq\tanswer\n");
    const std::vector<EvalLabel> labels = load_labels(dir / "labels.tsv");
    ASSERT_EQ(labels.size(), 1u);
    EXPECT_EQ(labels[0].id, "L1");
    try {
        load_labels(dir / "missing.tsv");
        FAIL();
    } catch (const domain::AppError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "I/O error (" + (dir / "missing.tsv").string() + "): No such file or directory");
    }
}

TEST(SourceHints, SplitAndMatch) {
    EvalLabel label;
    // Four pieces give two hints: the blank one is dropped and the second a.md is a repeat, while
    // order and letter case are kept.
    label.source_hint = "a.md | notes/A.md |  | a.md";
    EXPECT_EQ(split_source_hints(label), (std::vector<std::string>{"a.md", "notes/A.md"}));
    EXPECT_TRUE(split_source_hints(EvalLabel{}).empty());

    // A hint must match the end of the path from a folder boundary on, ignoring case and the
    // direction of slashes: sub/a.md fits Notes\Sub\A.md, but ub/a.md begins inside a folder name.
    // An empty hint or path gives no match.
    const struct {
        const char* path;
        const char* hint;
        bool matches;
    } cases[] = {
        {"Notes\\Sub\\A.md", "a.md", true},
        {"Notes\\Sub\\A.md", "sub/a.md", true},
        {"Notes\\Sub\\A.md", "NOTES/SUB/A.MD", true},
        {"Notes\\Sub\\A.md", " notes\\sub\\a.md ", true},
        {"Notes\\Sub\\A.md", "b/a.md", false},
        {"Notes\\Sub\\A.md", "ub/a.md", false},
        {"Notes\\Sub\\A.md", "", false},
        {"", "a.md", false},
        {"a.md", "a.md", true},
        {"ÄRGER/Ü.md", "ärger/ü.md", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(path_matches_hint(c.path, c.hint), c.matches) << c.path << " ~ " << c.hint;
    }
}

retrieval::RetrievalHit hit(std::string path, std::optional<float> vec, std::optional<float> bm25) {
    retrieval::RetrievalHit h;
    h.source_path = std::move(path);
    // Reads the member, since the parameter path has been moved from.
    h.source_title = "title of " + h.source_path;
    h.vector_distance = vec;
    h.bm25_score = bm25;
    return h;
}

TEST(EvalRowBuild, CountsHintsAmongCandidatesAndHits) {
    EvalLabel label{"L1", "q", LabelExpect::Answer, "a.md|b.md", "n"};
    retrieval::RetrievalResult result;
    result.evidence = retrieval::EvidenceStrength::WeakEvidence;
    // The best vector distance is the smallest, 0.6, and the best BM25 score the largest, 9.5; the
    // NaN distance is passed over. Both hints occur here, in d/b.md and c/a.md, but only c/a.md
    // reaches the final hits, in third place, hence 2 scored, 1 final and rank 3.
    result.prefloor_hits = {hit("x/top.md", std::nullopt, 3.0f), hit("d/b.md", 0.8f, std::nullopt),
                            hit("c/a.md", std::numeric_limits<float>::quiet_NaN(), 9.5f),
                            hit("e.md", 0.6f, 1.0f)};
    result.hits = {hit("x/top.md", {}, {}), hit("z.md", {}, {}), hit("c/a.md", {}, {})};
    result.final_count = 3;
    result.retry_query_used = "re\twritten";
    const EvalRow row = build_eval_row(label, result);
    EXPECT_EQ(row.status, "weak_evidence");
    EXPECT_EQ(row.best_vec, 0.6f);
    EXPECT_EQ(row.best_bm25, 9.5f);
    EXPECT_EQ(row.hints_total, 2u);
    EXPECT_EQ(row.hints_scored, 2u);
    EXPECT_EQ(row.hints_final, 1u);
    EXPECT_EQ(row.hint_rank_final, 3u);
    EXPECT_EQ(row.hinted_recalled, true);
    EXPECT_EQ(row.prefloor, 4u);
    EXPECT_EQ(row.top_path, "x/top.md");
    EXPECT_EQ(row.top_title, "title of x/top.md");

    // Without hints there is nothing to recall, so hinted_recalled is unset rather than false.
    EvalLabel bare{"L\t2", "a\tq\r\nx", LabelExpect::None, std::nullopt, std::nullopt};
    retrieval::RetrievalResult only_bm25;
    only_bm25.prefloor_hits = {hit("t\tab.md", std::nullopt, 2.0f)};
    const EvalRow second = build_eval_row(bare, only_bm25);
    EXPECT_EQ(second.hinted_recalled, std::nullopt);
    EXPECT_EQ(second.best_vec, std::nullopt);

    // Scores get four decimals and unset values an empty field, so the columns stay aligned. Tabs
    // and line-end characters inside text become one space each, so the CR LF in the question
    // leaves two.
    EXPECT_EQ(write_eval_rows({row, second}),
              "id\texpect\tstatus\tbest_vec\tbest_bm25\thinted_recalled\thints_total\t"
              "hints_scored\thints_final\thint_rank_final\tfinal\tprefloor\ttop_path\tquestion\t"
              "rewritten\n"
              "L1\tanswer\tweak_evidence\t0.6000\t9.5000\tyes\t2\t2\t1\t3\t3\t4\tx/top.md\tq\tre "
              "written\n"
              "L 2\tnone\tno_evidence\t\t2.0000\t\t0\t0\t0\t\t0\t1\tt ab.md\ta q  x\t\n");
}

}  // namespace
}  // namespace lorvane::eval
