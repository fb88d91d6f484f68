/*
 * Drives the real binary through the evaluation workflow: an audit log becomes a query sheet, the
 * sheet becomes a draft of labels, and the labels are scored against an indexed vault. Each test
 * builds its own library of three notes in a temporary folder, so the files it writes there cannot
 * affect another test. The commands hand data on only through those files, which is why a test has
 * to run them in workflow order. The later tests cover hand-written labels and what happens to
 * existing files when an output path is refused or cannot be written.
 */
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "eval/labels.hpp"
#include "eval/text.hpp"
#include "support/binary_env.hpp"
#include "support/fixture_models.hpp"
#include "support/immutable.hpp"
#include "support/run_binary.hpp"
#include "support/skip.hpp"
#include "support/temp_dir.hpp"

namespace lorvane {
namespace {

namespace fs = std::filesystem;
using test::RunResult;

// Three short notes, ingested and indexed by the binary with the fixture model, and an
// audit log of the queries agents sent about them.
struct EvalLibrary {
    test::TempDir dir;
    // Declared after dir because member initializers run in declaration order and this one reads
    // dir.
    fs::path vault = dir / "vault";
    std::map<std::string, std::string> env;

    // Ingest has to precede index, as the index is built from what was ingested. The checks are
    // EXPECT because a fatal ASSERT returns from its function, which a constructor does not allow.
    EvalLibrary() {
        env = test::binary_env(dir.path(), vault, dir / "data", test::fixture_models_dir());
        test::write_file(vault / "recipes/番茄炒蛋.md",
                         "# 番茄炒蛋\n\n番茄炒蛋的做法：先炒蛋再炒番茄，加一点糖。\n");
        test::write_file(vault / "money/家庭预算.md",
                         "# 家庭预算\n\n家庭预算的记账方法：每月记账，分类统计开支。\n");
        test::write_file(vault / "跑步.md", "# 跑步\n\n每周跑步三次，每次五公里。\n");
        EXPECT_EQ(run({"ingest"}).exit_code, 0);
        EXPECT_EQ(run({"index"}).exit_code, 0);
        // The second and third entries differ only in spacing and must merge into one query, even
        // though one of them has ok set to false. The last entry has an empty detail and must
        // yield no query, so five lines give three.
        test::write_file(
            dir / "audit.jsonl",
            R"({"at":"2024-01-02 10:00:00","detail":"番茄炒蛋怎么做","elapsed_ms":5,"ok":true,"tool":"search_kb"})"
            "\n"
            R"({"at":"2024-01-03 10:00:00","detail":"家庭预算 记账","elapsed_ms":5,"ok":true,"tool":"ask_kb"})"
            "\n"
            R"({"at":"2024-01-05 10:00:00","detail":"家庭预算  记账 ","elapsed_ms":5,"ok":false,"tool":"search_kb"})"
            "\n"
            R"({"at":"2024-01-03 10:00:00","detail":"量子计算机原理","elapsed_ms":5,"ok":true,"tool":"ask_kb"})"
            "\n"
            R"({"at":"2024-01-09 10:00:00","detail":"","elapsed_ms":5,"ok":true,"tool":"list_scope"})"
            "\n");
    }

    // Runs in the temporary folder, so the tests can pass bare file names such as "audit.jsonl".
    // It reads env at call time, which lets a test change settings after the library is built.
    RunResult run(std::vector<std::string> args) const {
        return test::run_lorvane({std::move(args), env, dir.path(), {}});
    }
};

// Splits a report into lines and tab-separated fields, keeping the header as row 0. Fields are
// copied into strings so that the rows do not depend on the text they were cut from.
std::vector<std::vector<std::string>> tsv_rows(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        std::vector<std::string> fields;
        for (std::string_view f :
             eval::split_at(std::string_view(text).substr(start, end - start), '\t'))
            fields.emplace_back(f);
        rows.push_back(std::move(fields));
        start = end + 1;
    }
    return rows;
}

TEST(EvalCommands, AuditLogToDraftToEval) {
    EvalLibrary lib;
    RunResult r = lib.run({"audit-queries", "--audit", "audit.jsonl", "--out", "sheet.tsv"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The more frequent query comes first, and equal counts are ordered by the later date:
    // 2024-01-03 before 2024-01-02. The merged query shows the later of its two times, 2024-01-05.
    EXPECT_EQ(
        r.out,
        "审计：audit.jsonl\n"
        "得到 3 条不同查询\n\n"
        "   1. [ 2×] 家庭预算 记账  （最近 2024-01-05 10:00:00）\n"
        "   2. [ 1×] 量子计算机原理  （最近 2024-01-03 10:00:00）\n"
        "   3. [ 1×] 番茄炒蛋怎么做  （最近 2024-01-02 10:00:00）\n"
        "\n已写入工作表：sheet.tsv\n"
        "下一步：给每行填 expect(answer/weak/none) 与 source_hint，另存为 *.tsv，再跑 eval\n");
    EXPECT_EQ(test::read_file(lib.dir / "sheet.tsv"),
              "id\tquestion\tseen_times\tlast_seen\n"
              "Q001\t家庭预算 记账\t2\t2024-01-05 10:00:00\n"
              "Q002\t量子计算机原理\t1\t2024-01-03 10:00:00\n"
              "Q003\t番茄炒蛋怎么做\t1\t2024-01-02 10:00:00\n");

    // A limit of 0 still handles one row, as "本次处理 1" in the expected output shows.
    r = lib.run({"label-queries", "sheet.tsv", "--out", "draft.tsv", "--limit", "0"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out,
              "Lorvane label-queries\n"
              "工作表: sheet.tsv（3 行，本次处理 1）\n\n"
              "\n已写入草案：draft.tsv（1 行）\n"
              "下一步：逐行核对 expect 与 source_hint，删掉 note 里的 AUTO 前缀，再跑 eval\n");
    // Progress goes to stderr with a carriage return, which keeps stdout exact enough to compare
    // as a whole.
    EXPECT_NE(r.err.find("\r    1/1 家庭预算 记账 -> answer\n\n"), std::string::npos) << r.err;

    // Without a limit the whole sheet is labelled, and the one-row draft from the previous run is
    // replaced: a header and three rows remain.
    r = lib.run({"label-queries", "sheet.tsv", "--out", "draft.tsv"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string draft = test::read_file(lib.dir / "draft.tsv");
    const auto rows = tsv_rows(draft);
    ASSERT_EQ(rows.size(), 4u) << draft;
    EXPECT_EQ(rows[0],
              (std::vector<std::string>{"id", "question", "expect", "source_hint", "note"}));
    // The draft numbers its rows afresh, L001 in place of the sheet's Q001, and takes the top hit
    // as the source hint.
    EXPECT_EQ((std::vector<std::string>{rows[1][0], rows[1][1], rows[1][2], rows[1][3]}),
              (std::vector<std::string>{"L001", "家庭预算 记账", "answer", "money/家庭预算.md"}));
    // Only the start of the note is compared, since the digits of the vector distance depend on
    // the model.
    EXPECT_TRUE(rows[1][4].starts_with("AUTO status=found top=money/家庭预算.md vec=Some(0."))
        << rows[1][4];
    // With no evidence the hint stays empty and the note spells out the missing values, so the
    // field layout is the same as for a hit.
    EXPECT_EQ((std::vector<std::string>{rows[2][2], rows[2][3], rows[2][4]}),
              (std::vector<std::string>{
                  "none", "",
                  "AUTO status=no_evidence top=- vec=None bm25=None — 请人工核对后删掉 AUTO"}));
    EXPECT_EQ(rows[3][3], "recipes/番茄炒蛋.md");
    // The draft must be readable by the label parser as written, because eval takes it next
    // without any edit.
    EXPECT_EQ(eval::parse_labels(draft).size(), 3u);

    r = lib.run({"eval", "draft.tsv"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The notes still begin with AUTO, so all three rows count as unreviewed and the warning
    // appears.
    EXPECT_TRUE(
        r.out.starts_with("Lorvane eval\n标注文件: draft.tsv（3 行）\nscope     : All\n\n\n"
                          "== 标注集构成 ==\nanswer=2  weak=0  none=1  合计=3\n"
                          "⚠ 有 3 行是自动草案（note 以 AUTO 开头），指标会偏乐观 ——\n"))
        << r.out;
    EXPECT_NE(r.out.find("\n== 逐行结果（用 --out 存成文件方便看）==\nid\texpect\tstatus\t"),
              std::string::npos);
    EXPECT_NE(r.err.find("\r  进度 3/3\r  进度 3/3\n"), std::string::npos) << r.err;
}

TEST(EvalCommands, ReviewedLabelsLandAsLabelled) {
    EvalLibrary lib;
    // Strong only on close vectors, weak from a BM25 score of 5; one hop, so the weak
    // questions keep their first retrieval's verdict.
    lib.env["EVIDENCE_VECTOR_STRONG_MAX"] = "0.4";
    lib.env["EVIDENCE_BM25_WEAK_MIN"] = "5";
    lib.env["TWO_HOP_ENABLED"] = "false";
    // Mixes the forms a hand-edited file may have: a byte order mark, a comment line, missing
    // trailing columns, the short label "w", and a hint with another letter case, a backslash and
    // a second path after "|".
    test::write_file(lib.dir / "labels.tsv",
                     "\xEF\xBB\xBFid\tquestion\texpect\tsource_hint\tnote\n"
                     "A1\t家庭预算 记账\tanswer\t家庭预算.md\n"
                     "W1\t跑步 公里\tweak\t跑步.md\treviewed\n"
                     "# a person's comment\n"
                     "W2\t番茄炒蛋怎么做\tw\tRecipes\\番茄炒蛋.md | missing.md\n"
                     "N1\t量子计算机原理\tnone\n");

    RunResult r = lib.run({"eval", "labels.tsv", "--json", "--out", "rows.tsv", "--top", "2"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Parsing the whole of stdout also proves that no plain report line is mixed into the JSON.
    const nlohmann::json doc = nlohmann::json::parse(r.out);
    EXPECT_EQ(doc["kind"], "eval");
    EXPECT_EQ(doc["schema"], "lorvane/cli/1");
    std::vector<std::string> statuses;
    for (const nlohmann::json& row : doc["rows"]) {
        statuses.push_back(row["status"]);
        EXPECT_EQ(row.size(), 9u);
    }
    // Four statuses for four labels: the comment line between W1 and W2 does not become a row.
    EXPECT_EQ(statuses,
              (std::vector<std::string>{"found", "weak_evidence", "weak_evidence", "no_evidence"}));
    // W2 names two notes and one of them does not exist, so finding the other is not enough. N1
    // has no hint, and null keeps "nothing to recall" apart from a miss.
    EXPECT_EQ(doc["rows"][2]["hinted_recalled"], false);
    EXPECT_TRUE(doc["rows"][3]["hinted_recalled"].is_null());
    const std::string summary = doc["summary"];
    // The denominators are the label counts in this file: one none, one answer, two weak.
    EXPECT_NE(summary.find("EVIDENCE_VECTOR_WEAK_MAX=0.9000  EVIDENCE_BM25_WEAK_MIN=5.0000\n"
                           "→ none 被误放行 0/1｜answer 被误拦 0/1｜weak 被误拦 0/2\n"),
              std::string::npos)
        << summary;
    // None of these notes starts with AUTO, so the draft warning has to be absent.
    EXPECT_EQ(summary.find("自动草案"), std::string::npos);

    const auto rows = tsv_rows(test::read_file(lib.dir / "rows.tsv"));
    ASSERT_EQ(rows.size(), 5u);
    // Each row has the full width, including those whose label line left out the hint or the note.
    for (const auto& row : rows)
        EXPECT_EQ(row.size(), 15u);
    // Row 0 is the header, so row 3 is the third label, W2. Its path below is spelled as in the
    // vault, not as in the label.
    EXPECT_EQ(rows[3][0], "W2");
    EXPECT_EQ(rows[3][5], "NO");
    EXPECT_EQ(rows[3][6], "2");
    EXPECT_EQ(rows[3][7], "1");
    EXPECT_EQ(rows[3][12], "recipes/番茄炒蛋.md");
    EXPECT_EQ(rows[4][4], "");  // nothing of BM25 for that question

    // An unknown view name is no error here; the report simply falls back to the scope All.
    r = lib.run({"eval", "labels.tsv", "--out", "rows.tsv", "--view", "nonsense"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("Lorvane eval\n标注文件: labels.tsv（4 行）\nscope     : All\n"));
    EXPECT_TRUE(
        r.out.ends_with("换了 vault 规模或重建索引后应重跑本命令。\n\n逐行报告已写入: rows.tsv\n"))
        << r.out;
}

// Each case reaches the input file by a different route: the same name, a symlink on either side,
// a "./" prefix or a hard link. Comparing path strings would miss most of these, so the commands
// have to recognise the file itself.
TEST(EvalCommands, NoCommandOverwritesItsInput) {
    EvalLibrary lib;
    test::write_file(lib.dir / "sheet.tsv", "id\tquestion\nQ001\t家庭预算\n");
    test::write_file(lib.dir / "labels.tsv", "L1\t家庭预算\tanswer\n");
    fs::create_symlink("sheet.tsv", lib.dir / "sheet-link.tsv");
    fs::create_hard_link(lib.dir / "labels.tsv", lib.dir / "labels-hard.tsv");
    fs::create_symlink("audit.jsonl", lib.dir / "audit-link.jsonl");
    const std::string audit = test::read_file(lib.dir / "audit.jsonl");

    // The second member holds the output path as typed, because the message must repeat that
    // spelling and not a resolved path.
    const struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"audit-queries", "--audit", "audit.jsonl", "--out", "audit.jsonl"}, "audit.jsonl"},
        {{"audit-queries", "--audit", "audit-link.jsonl", "--out", "audit.jsonl"}, "audit.jsonl"},
        {{"label-queries", "sheet.tsv", "--out", "sheet-link.tsv"}, "sheet-link.tsv"},
        {{"label-queries", "sheet.tsv", "--out", "./sheet.tsv"}, "./sheet.tsv"},
        {{"eval", "labels.tsv", "--out", "labels-hard.tsv"}, "labels-hard.tsv"},
        {{"eval", "labels.tsv", "--json", "--out", "labels.tsv"}, "labels.tsv"},
    };
    for (const auto& c : cases) {
        const RunResult r = lib.run(c.args);
        EXPECT_EQ(r.exit_code, 1) << c.args[0];
        // Empty stdout shows that the refusal comes before any part of the report is printed.
        EXPECT_EQ(r.out, "") << c.args[0];
        EXPECT_EQ(r.err, "Error: 拒绝覆盖输入文件：" + c.out + "（--out 请换一个文件名）\n");
    }
    // The contents are read back because a correct message alone would not prove that the input
    // was left intact. The links need no check of their own, as they lead to these same files.
    EXPECT_EQ(test::read_file(lib.dir / "audit.jsonl"), audit);
    EXPECT_EQ(test::read_file(lib.dir / "sheet.tsv"), "id\tquestion\nQ001\t家庭预算\n");
    EXPECT_EQ(test::read_file(lib.dir / "labels.tsv"), "L1\t家庭预算\tanswer\n");
}

// An immutable folder accepts no new, renamed or deleted entries, while the contents of a file
// already in it can still be changed. Overwriting old.tsv in place would therefore succeed and
// fail this test.
TEST(EvalCommands, FailingOutKeepsTheOldFile) {
    EvalLibrary lib;
    test::write_file(lib.dir / "sheet.tsv", "id\tquestion\nQ001\t家庭预算\n");
    test::write_file(lib.dir / "labels.tsv", "L1\t家庭预算\tanswer\n");
    const fs::path locked = lib.dir / "locked";
    test::write_file(locked / "old.tsv", "old content\n");
    // Setting the flag needs privileges and file system support that a developer's machine may
    // lack.
    if (!test::set_immutable(locked, true)) {
        LORVANE_SKIP_UNLESS_CI("cannot make a folder immutable here");
    }
    const std::string target = (locked / "old.tsv").string();
    const RunResult audit = lib.run({"audit-queries", "--audit", "audit.jsonl", "--out", target});
    const RunResult label = lib.run({"label-queries", "sheet.tsv", "--out", target});
    const RunResult eval = lib.run({"eval", "labels.tsv", "--out", target});
    // Cleared before the checks, since the temporary folder cannot be deleted while its entries
    // are locked.
    test::set_immutable(locked, false);

    // The cause repeats the end of its I/O error, so the report shows it once.
    const std::string write_failure = "Error: 写入失败：" + target +
                                      "\n\nCaused by:\n    I/O error (" + target +
                                      "): Operation not permitted\n";
    EXPECT_EQ(audit.exit_code, 1);
    EXPECT_EQ(audit.err, write_failure);
    EXPECT_EQ(audit.out.find("已写入"), std::string::npos);
    EXPECT_EQ(label.exit_code, 1);
    // Only the end is compared, because progress output for the labelled rows comes earlier on
    // stderr.
    EXPECT_TRUE(label.err.ends_with(write_failure)) << label.err;
    EXPECT_EQ(eval.exit_code, 1);
    EXPECT_TRUE(eval.err.ends_with("Error: 写报告失败 " + target + ": Operation not permitted\n"))
        << eval.err;
    EXPECT_EQ(test::read_file(locked / "old.tsv"), "old content\n");
    // One entry means that no temporary file was left beside the old one.
    EXPECT_EQ(std::distance(fs::directory_iterator(locked), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace lorvane
