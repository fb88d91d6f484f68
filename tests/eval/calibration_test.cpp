/*
 * Checks how evidence thresholds are derived from labelled rows and how the result is reported.
 * Rows carry a vector distance, where lower is better, and a BM25 score, where higher is better,
 * and either may be absent. The fast candidate search is compared with a direct one on random
 * rows, while the smaller tests pin the grid, the midpoints, the strong thresholds, the metrics
 * and the pass rule with numbers worked by hand. The report tests then run the whole chain and
 * compare its text.
 */
#include "eval/calibration.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/calibration_reference.hpp"

namespace lorvane::eval {
namespace {

// Starts each row as "no_evidence" without hints; tests that need a verdict or hints set them
// afterwards.
EvalRow row(LabelExpect expect, std::optional<float> v, std::optional<float> b) {
    EvalRow r;
    r.expect = expect;
    r.best_vec = v;
    r.best_bm25 = b;
    r.status = "no_evidence";
    return r;
}

// Writes the two thresholds as their bit patterns, so that values which would print alike still
// differ and infinities compare without special handling.
std::string describe(const ThresholdCandidate& c) {
    return std::to_string(std::bit_cast<std::uint32_t>(c.vector_weak_max)) + "/" +
           std::to_string(std::bit_cast<std::uint32_t>(c.bm25_weak_min)) + " " +
           std::to_string(c.none_passed) + "," + std::to_string(c.answer_blocked) + "," +
           std::to_string(c.weak_blocked);
}

// Compares an optimized search with a plain one over 2000 random inputs. Ties, absent scores,
// overflow and small result limits are mixed in on purpose, since pruning is most likely to go
// wrong there.
TEST(CandidateThresholds, SweepMatchesTheDirectGridBitForBit) {
    // A fixed seed repeats the same sequence, so a failing round can be run again.
    std::mt19937 random(20);
    // The repeated 0.5 makes ties more likely. Both scores draw from this list in coarse rounds,
    // so distances can also be as large as 40.
    const float palette[] = {0.1f, 0.25f, 0.3f, 0.5f, 0.5f, 0.71f, 0.9f, 12.0f, 25.5f, 40.0f};
    for (int round = 0; round < 2000; ++round) {
        // Zero rows are included, so the empty input is compared as well.
        const int n = std::uniform_int_distribution<int>(0, 14)(random);
        const bool coarse = round % 2 == 0;  // few distinct values: many ties
        auto value = [&](float scale) -> std::optional<float> {
            // Of ten equally likely picks, 0 and 1 leave the score absent, so about a fifth of the
            // scores are missing.
            const int pick = std::uniform_int_distribution<int>(0, 9)(random);
            if (pick < 2)
                return std::nullopt;
            // Two such scores add up to 6.0e38, beyond the float maximum of about 3.4e38, so their
            // sum becomes infinite before it is halved.
            if (round % 97 == 0 && pick == 9)
                return 3.0e38f;  // midpoints overflow to infinity
            if (coarse)
                return palette[std::uniform_int_distribution<int>(0, 9)(random)];
            return std::uniform_real_distribution<float>(0.0f, scale)(random);
        };
        std::vector<EvalRow> rows;
        for (int i = 0; i < n; ++i) {
            const auto expect =
                static_cast<LabelExpect>(std::uniform_int_distribution<int>(0, 2)(random));
            // Drawn before the call below. C++ does not fix the order in which arguments are
            // evaluated, so two draws in one call could swap their values between compilers.
            const std::optional<float> v = value(1.5f);
            rows.push_back(row(expect, v, value(60.0f)));
        }
        // The upper limit leaves some distances above the threshold, and a negative value lies
        // below all of them, so that no row passes on its distance alone.
        const float vs =
            round % 3 == 0 ? 0.71f : std::uniform_real_distribution<float>(-0.1f, 1.0f)(random);
        const float bs =
            round % 3 == 0 ? 50.0f : std::uniform_real_distribution<float>(0.0f, 80.0f)(random);
        // One row gives a 3 by 3 grid, and 9 * n * n scales that up; 14 rows give 1764 + 5 = 1769.
        // The 5 lets the limit exceed the grid and keeps the range valid for zero rows.
        const std::uint64_t grid = static_cast<std::uint64_t>(9) * n * n + 5;
        // Small tops prune most of the grid; large ones keep all of it.
        const std::uint64_t top =
            std::uniform_int_distribution<std::uint64_t>(0, round % 2 == 0 ? 4 : grid)(random);

        // The limit may be 0 here. Even rounds combine a limit of at most 4 with tied scores, so
        // the order among equals decides what is kept.
        const std::vector<ThresholdCandidate> fast = candidate_thresholds(rows, top, vs, bs);
        const std::vector<ThresholdCandidate> slow = test::direct_candidates(rows, top, vs, bs);
        // Must stop the test on a mismatch, because the loop below indexes both lists by the
        // length of the first.
        ASSERT_EQ(fast.size(), slow.size()) << "round " << round;
        for (std::size_t i = 0; i < fast.size(); ++i) {
            ASSERT_EQ(describe(fast[i]), describe(slow[i])) << "round " << round << " entry " << i;
        }
    }
}

// Shows the grid for a single row. The distance 0.5 gives 0.45, 0.4999 and 0.5001; the score 12
// gives 11.9999, 12.0001 and 13. Each pairing is a candidate.
TEST(CandidateThresholds, OneRowGivesNineCandidates) {
    const std::vector<EvalRow> rows = {row(LabelExpect::Answer, 0.5f, 12.0f)};
    const std::vector<ThresholdCandidate> grid = candidate_thresholds(rows, 100, 0.71f, 50.0f);
    ASSERT_EQ(grid.size(), 9u);
    std::vector<float> vws, bws;
    for (const ThresholdCandidate& c : grid) {
        vws.push_back(c.vector_weak_max);
        bws.push_back(c.bm25_weak_min);
        // The distance 0.5 is within the strong limit of 0.71, so the row passes whatever the weak
        // pair is and no candidate makes an error.
        EXPECT_EQ(c.total_error(), 0u);
    }
    // The returned order is a ranking, so both axes are sorted before they are compared. Each
    // value occurs three times, once per value of the other axis.
    std::sort(vws.begin(), vws.end());
    std::sort(bws.begin(), bws.end());
    EXPECT_EQ(vws, (std::vector<float>{0.45f, 0.45f, 0.45f, 0.4999f, 0.4999f, 0.4999f, 0.5001f,
                                       0.5001f, 0.5001f}));
    EXPECT_EQ(bws, (std::vector<float>{11.9999f, 11.9999f, 11.9999f, 12.0001f, 12.0001f, 12.0001f,
                                       13.0f, 13.0f, 13.0f}));
    // Farthest from every observed score first.
    EXPECT_EQ(grid[0].vector_weak_max, 0.45f);
    EXPECT_EQ(grid[0].bm25_weak_min, 13.0f);
    // A limit of 0 still returns the best candidate.
    EXPECT_EQ(candidate_thresholds(rows, 0, 0.71f, 50.0f).size(), 1u);
    // Without a single BM25 score that axis has no values, so there is no pair to offer.
    EXPECT_TRUE(
        candidate_thresholds({row(LabelExpect::Answer, 0.5f, std::nullopt)}, 10, 0.71f, 50.0f)
            .empty());
}

// A midpoint needs two neighbours, so an empty list and a single value give none. Three values
// give two: (1 + 2) / 2 = 1.5 and (2 + 4) / 2 = 3.
TEST(ThresholdMidpoints, NeighbouringPairs) {
    EXPECT_TRUE(threshold_midpoints(std::vector<float>{}).empty());
    EXPECT_TRUE(threshold_midpoints(std::vector<float>{1.0f}).empty());
    EXPECT_EQ(threshold_midpoints(std::vector<float>{1.0f, 2.0f, 4.0f}),
              (std::vector<float>{1.5f, 3.0f}));
}

// Strong thresholds come from the data if answer and weak rows can be told apart, and otherwise
// from the weak pair by a fixed ratio.
TEST(SuggestStrongThresholds, SeparableOrScaled) {
    // The ratios are those of the default pairs: 0.80 * 0.71 / 0.90 = 0.6311 and 20 * 50 / 25.5 =
    // 39.2157.
    const StrongSuggestion scaled = suggest_strong_thresholds({}, 0.80f, 20.0f);
    EXPECT_EQ(fmt::format("{:.4f} {:.4f}", scaled.vector_strong_max, scaled.bm25_strong_min),
              "0.6311 39.2157");
    EXPECT_EQ(scaled.basis, "数据不可分 → 按出厂比例缩放（**猜的**，请补足 weak 样本后重标）");

    // The none row scores better than both others on purpose. It must be ignored, or the midpoints
    // below would shift.
    const std::vector<EvalRow> separable = {row(LabelExpect::Answer, 0.3f, 40.0f),
                                            row(LabelExpect::Weak, 0.5f, 20.0f),
                                            row(LabelExpect::None, 0.1f, 90.0f)};
    const StrongSuggestion mid = suggest_strong_thresholds(separable, 0.55f, 15.0f);
    // Halfway between the worst answer and the best weak row: 0.4 for the distance and (40 + 20) /
    // 2 = 30 for BM25. The same float expression is used so that the comparison can be exact.
    EXPECT_EQ(mid.vector_strong_max, (0.3f + 0.5f) * 0.5f);
    EXPECT_EQ(mid.bm25_strong_min, 30.0f);
    EXPECT_EQ(mid.basis, "数据可分（取 answer 最差与 weak 最好的中点）");

    // A weak row between the answer rows' distances: not separable.
    const std::vector<EvalRow> mixed = {row(LabelExpect::Answer, 0.3f, 40.0f),
                                        row(LabelExpect::Answer, 0.7f, 45.0f),
                                        row(LabelExpect::Weak, 0.5f, 20.0f)};
    // BM25 alone would separate these rows, 40 against 20, but the answer at 0.7 is farther than
    // the weak row at 0.5. One axis that overlaps is enough for the scaled values.
    EXPECT_EQ(suggest_strong_thresholds(mixed, 0.8f, 15.0f).basis, scaled.basis);
    // A tiny weak floor keeps the strong values on the stricter side.
    const StrongSuggestion tiny = suggest_strong_thresholds({}, 0.0005f, 0.0f);
    // Plain scaling would give about 0.0004, and for BM25 exactly the weak value 0. The results
    // are stricter than that: 0 for the distance and 0.001 for the score.
    EXPECT_EQ(tiny.vector_strong_max, 0.0f);
    EXPECT_EQ(tiny.bm25_strong_min, 0.001f);
}

// Builds an answer row for the ranking metrics, which need hint counts and a rank but no scores.
// The row counts as recalled only if all its hints were scored.
EvalRow hinted(std::size_t total, std::size_t scored, std::size_t final,
               std::optional<std::size_t> rank, std::string status = "found") {
    EvalRow r = row(LabelExpect::Answer, std::nullopt, std::nullopt);
    r.hints_total = total;
    r.hints_scored = scored;
    r.hints_final = final;
    r.hint_rank_final = rank;
    r.hinted_recalled = scored == total;
    r.status = std::move(status);
    return r;
}

// The three hinted rows are a full hit, a row with one of two hints in the pool and none in the
// result, and a complete miss. The none row counts only towards abstention.
TEST(EvalMetrics, RatiosOverHintedRows) {
    const std::vector<EvalRow> rows = {hinted(1, 1, 1, 1), hinted(2, 1, 0, std::nullopt),
                                       hinted(1, 0, 0, std::nullopt),
                                       row(LabelExpect::None, std::nullopt, std::nullopt)};
    const EvalMetrics m = compute_eval_metrics(rows);
    EXPECT_EQ(m.rows, 4u);
    EXPECT_EQ(m.hinted, 3u);
    // Ratios are averaged per row: pool recall is (1 + 0.5 + 0) / 3 = 0.5, and final recall is 1 /
    // 3, where pooling the four hints would give 1 / 4.
    EXPECT_EQ(fmt::format("{:.3f} {:.3f} {:.3f} {:.3f} {:.3f} {:.3f}", m.pool_recall,
                          m.final_recall, m.mrr, m.fcr, m.jsr, m.abstention),
              "0.500 0.333 0.333 0.333 0.333 1.000");
    // The miss is the recall failure. The row with a hint in the pool but not in the result is the
    // ranking failure, although its other hint was not recalled either.
    EXPECT_EQ(m.recall_failures, 1u);
    EXPECT_EQ(m.ranking_failures, 1u);
    EXPECT_EQ(m.none_rows, 1u);
    // With no rows the ratios are 0 and not the result of dividing by zero.
    const EvalMetrics empty = compute_eval_metrics({});
    EXPECT_EQ(empty.pool_recall, 0.0);
    EXPECT_EQ(empty.abstention, 0.0);
}

// Cuts the diagnosis out of a full report, from its marker to the end of that line. Returns an
// empty string if the report has none.
std::string diagnosis_line(const std::vector<EvalRow>& rows) {
    const std::string report = calibrate_thresholds(config_store::default_config(), rows, 10);
    const std::size_t at = report.find("诊断：");
    return at == report.npos ? "" : report.substr(at, report.find('\n', at) - at);
}

TEST(CalibrateThresholds, DiagnosisBoundaries) {
    // P = 22/25 = 0.88, F = 21/25 = 0.84: healthy. P = 45/50 = 0.90 with the same F: ranking.
    std::vector<EvalRow> rows;
    // Rows 0 to 20 are full hits, row 21 is in the pool but not in the result, and rows 22 to 24
    // are missed altogether.
    for (int i = 0; i < 25; ++i)
        rows.push_back(
            hinted(1, i < 22 ? 1 : 0, i < 21 ? 1 : 0, i < 21 ? std::optional(1u) : std::nullopt));
    EXPECT_EQ(diagnosis_line(rows),
              "诊断：检索链路健康：命中率已不错，继续优化应看生成侧（上下文组织 / 提示词）。");
    // No none row: the abstention ratio is 0 over 0 rows.
    EXPECT_NE(calibrate_thresholds(config_store::default_config(), rows, 10)
                  .find("弃权正确率   = 0.000   ← 标 none 的行判成 no_evidence 的比例（0 行）\n"),
              std::string::npos);
    // Final recall stays at 42 / 50 = 0.84 while pool recall rises, so the gap grows from 0.04 to
    // 0.06. That alone changes the diagnosis.
    rows.clear();
    for (int i = 0; i < 50; ++i)
        rows.push_back(
            hinted(1, i < 45 ? 1 : 0, i < 42 ? 1 : 0, i < 42 ? std::optional(1u) : std::nullopt));
    EXPECT_EQ(
        diagnosis_line(rows),
        "诊断：排序或地板失败占主导（池内有、最终没有）：改 RRF 权重、加 rerank、复核证据阈值。");
}

// Compares the report as a whole, so a change in wording, spacing or section order shows up here.
// The three rows, one per label, are chosen so that each optional notice about rewriting, drafts
// and lost hints appears once.
TEST(CalibrateThresholds, WholeReport) {
    config_store::AppConfig config = config_store::default_config();
    // Nothing passes on the strong thresholds alone, so the weak floor decides every row.
    config.evidence_vector_strong_max = 0.0f;
    config.evidence_bm25_strong_min = 1000.0f;
    EvalRow answer = row(LabelExpect::Answer, 0.3f, 40.0f);
    answer.status = "found";
    answer.hints_total = answer.hints_scored = answer.hints_final = 1;
    answer.hint_rank_final = 1;
    answer.hinted_recalled = true;
    // The note's AUTO prefix is what makes the report count this row as an unreviewed draft.
    answer.note = "AUTO status=found";
    // Keeps the "no_evidence" status from the helper, which makes the abstention ratio 1 of 1.
    EvalRow none = row(LabelExpect::None, 0.6f, 10.0f);
    EvalRow weak = row(LabelExpect::Weak, 0.5f, 20.0f);
    weak.status = "weak_evidence";
    // One expected path that was not recalled: it halves the ranking ratios, as the answer row
    // scores 1 and this one 0, and it sets off the recall notice.
    weak.hints_total = 1;
    weak.hinted_recalled = false;
    weak.rewritten = "关键词";

    // The limit of 0 leaves one candidate, midway between the weak and none rows: (0.5 + 0.6) / 2
    // = 0.55 and (20 + 10) / 2 = 15. The current floor of 25.5 blocks the weak row, whose score is
    // 20.
    EXPECT_EQ(calibrate_thresholds(config, {answer, none, weak}, 0),
              "== 标注集构成 ==\n"
              "answer=1  weak=1  none=1  合计=3\n"
              "ℹ 有 1 行是「没证据后关键词重试」救回来的；报告最后一列记了实际查询。\n"
              "⚠ 有 1 行是自动草案（note 以 AUTO 开头），指标会偏乐观 ——\n"
              "它们记的是「当前检索器怎么判」，不是金标。人工核对后删掉 AUTO 再当基线。\n"
              "⚠ 有 1 行标了 source_hint 但这条笔记**根本没被召回到**（地板之前也没有）。\n"
              "这不是阈值问题，阈值怎么调都救不回来 —— 属于召回问题（切分/embedding/查询改写），\n"
              "见报告里 hinted_recalled=NO 的行。\n"
              "\n"
              "== 检索排序指标 ==\n"
              "标了期望路径的行 2/3\n"
              "pool_recall  = 0.500   ← 期望内容进「地板之前候选」的比例（召回上限）\n"
              "final_recall = 0.500   ← 期望内容进「最终上下文」的比例\n"
              "MRR@k        = 0.500   ← 首次命中的平均倒数排名\n"
              "FCR          = 0.500   ← 证据链完整（全部期望路径都进上下文）\n"
              "JSR          = 0.500   ← 链完整且判为 found\n"
              "弃权正确率   = 1.000   ← 标 none 的行判成 no_evidence 的比例（1 行）\n"
              "召回失败（池内也没有）1 行｜排序或地板失败（池内有、最终缺）0 行\n"
              "诊断：召回失败占主导（pool_recall < 0.8）：先改切分 / 嵌入前缀 / "
              "查询改写，别急着调排序。\n"
              "\n"
              "== 当前生产阈值 ==\n"
              "EVIDENCE_VECTOR_WEAK_MAX=0.9000  EVIDENCE_BM25_WEAK_MIN=25.5000\n"
              "→ none 被误放行 0/1｜answer 被误拦 0/1｜weak 被误拦 1/1\n"
              "\n"
              "== 候选阈值（按 总错误 → none 误放行 排序）==\n"
              "vector_weak_max\tbm25_weak_min\tnone误放行\tanswer误拦\tweak误拦\t总错误\n"
              "0.5500\t15.0000\t0\t0\t0\t0\n"
              "\n"
              "== 建议写入 .env / config.json 的一整套 ==\n"
              "EVIDENCE_VECTOR_WEAK_MAX=0.5500\n"
              "EVIDENCE_BM25_WEAK_MIN=15.0000\n"
              "EVIDENCE_VECTOR_STRONG_MAX=0.4000\n"
              "EVIDENCE_BM25_STRONG_MIN=30.0000\n"
              "（strong 的依据：数据可分（取 answer 最差与 weak 最好的中点））\n"
              "\n"
              "⚠ weak 行只有 1 条：strong 阈值基本不可信（found 与 weak 的分界需要更多样本）。\n"
              "\n"
              "注意：阈值只对**当前这份语料**有效。BM25 分数与 IDF 强相关，\n"
              "换了 vault 规模或重建索引后应重跑本命令。\n");
}

// One weak row without BM25 or hints. Each section that lacks its input is replaced by a sentence,
// and the report still ends properly.
TEST(CalibrateThresholds, WithoutScoresOrHints) {
    EvalRow weak = row(LabelExpect::Weak, 0.5f, std::nullopt);
    // A weak row judged "found" was promoted too far, which sets off the warning about the strong
    // thresholds.
    weak.status = "found";
    const std::string report = calibrate_thresholds(config_store::default_config(), {weak}, 10);
    EXPECT_NE(report.find("标注里没有可用的 source_hint，排序指标无法计算（只能标定阈值）。\n"),
              report.npos);
    EXPECT_EQ(report.find("诊断："), report.npos);
    EXPECT_NE(report.find("⚠ weak 被误升级为 found 1/1（只沾边却被当成强证据）。\n"
                          "这一项由 strong 阈值决定（EVIDENCE_VECTOR_STRONG_MAX=0.7100 / "
                          "EVIDENCE_BM25_STRONG_MIN=50.0000），\n"
                          "与 weak 地板无关，因此不出现在下面的候选表里。\n"),
              report.npos);
    EXPECT_TRUE(report.ends_with("\n\n标注数据不足，无法给出候选阈值。\n")) << report;
}

// A row passes on one strong score or on two weak ones together. An absent score meets neither
// limit.
TEST(PassRule, AbsentScores) {
    // In order: strong and weak distance, then strong and weak BM25 score.
    const PassThresholds defaults{0.71f, 0.90f, 50.0f, 25.5f};
    // 30 clears the weak limit of 25.5, but there is no distance to go with it.
    EXPECT_FALSE(passes(row(LabelExpect::Answer, std::nullopt, 30.0f), defaults));
    // Exactly 50 passes, so the strong limit is inclusive.
    EXPECT_TRUE(passes(row(LabelExpect::Answer, std::nullopt, 50.0f), defaults));
    // Neither score is strong, but 0.8 is within 0.90 and 30 is above 25.5, so the two weak scores
    // carry the row.
    EXPECT_TRUE(passes(row(LabelExpect::Answer, 0.8f, 30.0f), defaults));
    EXPECT_FALSE(passes(row(LabelExpect::Answer, std::nullopt, std::nullopt), defaults));
}

}  // namespace
}  // namespace lorvane::eval
