#include "retrieval/two_hop/queries.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "hit_fixture.hpp"

namespace lorvane::retrieval {
namespace {

using test::make_hit;
using Texts = std::vector<std::string>;

TEST(SplitCompoundQuestion, SeparatorsAndShortPieces) {
    const std::pair<std::string, Texts> cases[] = {
        {"检索召回和重排对比", {"检索召回和重排"}},
        {"RAG 方案 vs 微调方案", {"RAG 方案", "微调方案"}},
        {"RAG 方案 VS 微调方案", {"RAG 方案", "微调方案"}},
        {"RAG方案vs微调方案", {"RAG方案vs微调方案"}},  // " vs " needs its blanks
        {"向量数据库以及全文检索引擎", {"向量数据库", "全文检索引擎"}},
        {"检索质量，重排效果；还有上下文打包。", {"检索质量", "重排效果", "上下文打包"}},
        {"  项目进展  \n项目进展、周报模板?", {"项目进展", "周报模板"}},  // trimmed, no repeats
        {"abc, abcd", {"abcd"}},  // fewer than 4 characters go
        {"", {}},
    };
    for (const auto& [text, want] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(split_compound_question(text), want);
    }
}

TEST(StripQuestionWords, FillersAndPunctuation) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"请问我们的项目进展怎么样", "项目进展 样"},
        {"什么是向量检索？", "向量检索"},
        {"哪一个方案更好", "方案更好"},  // the longest filler wins over 哪个
        {"向量检索\u3000原理", "向量检索 原理"},
        {"向量检索", std::nullopt},  // nothing removed
        {"  向量检索  ", std::nullopt},
        {"请问是吗", std::nullopt},  // nothing left
        {"我的书", std::nullopt},    // one character left
    };
    for (const auto& [text, want] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(strip_question_words(text), want);
    }
}

TEST(BuildTwoHopQueries, PiecesCoreThenTheTopHitsLabel) {
    RetrievalResult first;
    RetrievalHit top = make_hit("c1");
    top.source_title = " 周报 ";
    first.hits = {top};

    // No separators, no fillers, a hit without heading: the title and the question.
    EXPECT_EQ(build_two_hop_queries("项目进展", first, 2), (Texts{"周报 项目进展"}));

    first.hits[0].heading_path = "  ";  // blank heading: the title still
    EXPECT_EQ(build_two_hop_queries("什么是项目进展", first, 3),
              (Texts{"项目进展", "周报 项目进展"}));

    first.hits[0].heading_path = "计划 > 进度";
    EXPECT_EQ(build_two_hop_queries("RAG 方案 vs 微调方案", first, 5),
              (Texts{"RAG 方案", "微调方案", "计划 > 进度 RAG 方案 vs 微调方案"}));
    // The label query comes only while there is room.
    EXPECT_EQ(build_two_hop_queries("RAG 方案 vs 微调方案", first, 2),
              (Texts{"RAG 方案", "微调方案"}));
    EXPECT_EQ(build_two_hop_queries("RAG 方案 vs 微调方案", first, 1), (Texts{"RAG 方案"}));
    EXPECT_TRUE(build_two_hop_queries("RAG 方案 vs 微调方案", first, 0).empty());

    first.hits.clear();
    EXPECT_TRUE(build_two_hop_queries("项目进展", first, 2).empty());
}

TEST(MergeHits, FirstPlaceKeepsTheBetterSignals) {
    const float nan = std::nanf("");
    RetrievalHit a1 = make_hit("x", "d", 0.5, 0.4f, std::nullopt);
    a1.vector_rank = 3;
    a1.name_score = 0.7;
    a1.chunk_text = "first";
    RetrievalHit a2 = make_hit("y", "d", nan, std::nullopt, 10.0f);
    a2.bm25_rank = 2;
    RetrievalHit a3 = make_hit("z", "d", 0.2, nan, nan);

    RetrievalHit b1 = make_hit("x", "d", 0.9, 0.3f, 12.0f);
    b1.vector_rank = 5;
    b1.bm25_rank = 1;
    b1.name_score = 0.0;
    b1.chunk_text = "second";
    RetrievalHit b2 = make_hit("y", "d", 0.1, 0.6f, nan);
    RetrievalHit b3 = make_hit("z", "d", nan, 0.8f, 3.0f);
    RetrievalHit b4 = make_hit("new", "d", 9.0);

    const auto merged = merge_hits({a1, a2, a3}, {b4, b1, b2, b3});
    ASSERT_EQ(merged.size(), 4u);
    EXPECT_EQ(merged[3].chunk_id, "new");  // after all of a, however high it scores

    const RetrievalHit& x = merged[0];
    EXPECT_EQ(x.vector_distance, 0.3f);
    EXPECT_EQ(x.vector_rank, 3u);
    EXPECT_EQ(x.bm25_rank, 1u);  // a missing rank never wins
    EXPECT_EQ(x.bm25_score, 12.0f);
    EXPECT_EQ(x.score, 0.9);
    EXPECT_EQ(x.name_score, 0.7);  // the rest stays
    EXPECT_EQ(x.chunk_text, "first");

    const RetrievalHit& y = merged[1];
    EXPECT_EQ(y.vector_distance, 0.6f);  // none takes b's
    EXPECT_EQ(y.bm25_score, 10.0f);      // NaN never wins
    EXPECT_EQ(y.score, 0.1);             // a number beats NaN
    EXPECT_EQ(y.bm25_rank, 2u);

    const RetrievalHit& z = merged[2];
    EXPECT_EQ(z.vector_distance, 0.8f);  // a number beats NaN
    EXPECT_EQ(z.bm25_score, 3.0f);
    EXPECT_EQ(z.score, 0.2);
}

}  // namespace
}  // namespace lorvane::retrieval
