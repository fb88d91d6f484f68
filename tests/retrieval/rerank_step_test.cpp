/*
 * Tests reranking on two levels. First, raw scores are fed straight into apply_rerank_scores to
 * pin the arithmetic: each is scaled to 0..1 between the lowest and highest, and the hit's score
 * is multiplied by 1 + weight × scaled score. Then rerank_hits runs a fixture model over hit texts
 * to check how many candidates are rescored and how they are reordered.
 */
#include "retrieval/rerank/rerank_step.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "hit_fixture.hpp"
#include "support/env_guard.hpp"
#include "support/fixture_models.hpp"

namespace lorvane::retrieval {
namespace {

using test::make_hit;

struct ScaleCase {
    const char* name;
    std::vector<float> scores;
    std::vector<double> factors;  // per candidate, in list order
};

TEST(RerankScores, MinMaxBoostOfTheCandidates) {
    const float nan = std::nanf("");
    // With weight 0.5, scores -1, 0 and 1 scale to 0, 0.5 and 1, giving factors 1.0, 1.25 and 1.5.
    // Equal or nearly equal scores would divide by almost zero, so all of them get the middle
    // value 0.5.
    const ScaleCase cases[] = {
        {"all equal", {0.3f, 0.3f, 0.3f}, {1.25, 1.25, 1.25}},
        {"nearly equal", {1.0f, 1.0f + 1e-7f}, {1.25, 1.25}},
        {"two apart", {1.0f, 3.0f}, {1.0, 1.5}},
        {"three apart", {-1.0f, 0.0f, 1.0f}, {1.0, 1.25, 1.5}},
        {"NaN ignored for the range", {1.0f, nan, 3.0f}, {1.0, nan, 1.5}},
    };
    for (const ScaleCase& c : cases) {
        std::vector<RetrievalHit> hits;
        // One hit more than there are scores: the extra one is not a candidate and must keep its
        // 0.5.
        for (std::size_t i = 0; i < c.scores.size() + 1; ++i) {
            hits.push_back(make_hit("c" + std::to_string(i), "d", 0.5));
        }
        apply_rerank_scores(hits, c.scores, 0.5);
        for (const RetrievalHit& hit : hits) {
            // The call reorders the hits, so the original position is recovered from the number in
            // the id.
            const std::size_t i = std::stoul(hit.chunk_id.substr(1));
            const double factor = i < c.factors.size() ? c.factors[i] : 1.0;
            if (std::isnan(factor)) {
                EXPECT_TRUE(std::isnan(hit.score)) << c.name;
            } else {
                EXPECT_DOUBLE_EQ(hit.score, 0.5 * factor) << c.name << " " << hit.chunk_id;
            }
        }
        // Sorted again: score descending, NaN last.
        for (std::size_t i = 1; i < hits.size(); ++i) {
            EXPECT_FALSE(hits[i].score > hits[i - 1].score || std::isnan(hits[i - 1].score))
                << c.name;
        }
    }
}

class RerankStep : public ::testing::Test {
  protected:
    RerankStep() {
        // Set before the model is loaded, so a Hugging Face download attempt would stay on this
        // machine.
        env_.set("HF_ENDPOINT", "http://127.0.0.1:9");
        reranker_ =
            providers::init_rerank_model(lorvane::test::fixture_models_dir(), "bge-reranker-base");
        config_.rerank_weight = 0.5;
    }
    lorvane::test::IsolatedEnv env_;
    std::shared_ptr<const providers::Reranker> reranker_;
    config_store::AppConfig config_;
};

TEST_F(RerankStep, RescoresTheTopCandidatesOnThePool) {
    // The fixture cross-encoder scores the share of a passage's words found in the query.
    const char* texts[] = {"cherry grape", "apple banana", "banana kiwi", "kiwi",
                           "melon",        "apple",        "grape"};
    std::vector<RetrievalHit> hits;
    for (int i = 0; i < 7; ++i) {
        // Starting scores fall by 0.01 per hit, so the list is already sorted and any change of
        // order comes from reranking.
        hits.push_back(make_hit("c" + std::to_string(i), "d", 1.0 - 0.01 * i));
        hits.back().chunk_text = texts[i];
    }
    config_.rerank_candidates = 20;
    // rerank_hits changes the list in place, so each setting starts from a fresh copy.
    std::vector<RetrievalHit> all = hits;
    EXPECT_EQ(rerank_hits(all, "apple banana", config_, reranker_), 7u);
    EXPECT_EQ(all[0].chunk_id, "c1");  // 0.99 × 1.5
    EXPECT_DOUBLE_EQ(all[0].score, 0.99 * 1.5);
    EXPECT_EQ(all[1].chunk_id, "c5");  // 0.95 × 1.5

    // Only c0 and c1 are rescored: c1 rises to 1.485, and c0 keeps 1.0 because the lowest score
    // adds nothing.
    config_.rerank_candidates = 2;
    std::vector<RetrievalHit> top = hits;
    EXPECT_EQ(rerank_hits(top, "apple banana", config_, reranker_), 2u);
    EXPECT_EQ(top[0].chunk_id, "c1");
    EXPECT_DOUBLE_EQ(top[1].score, 1.0);   // c0, the other candidate, scored 0
    EXPECT_DOUBLE_EQ(top[2].score, 0.98);  // not a candidate

    config_.rerank_candidates = 0;  // counts as one
    std::vector<RetrievalHit> one = hits;
    EXPECT_EQ(rerank_hits(one, "apple", config_, reranker_), 1u);
    // A single candidate has no range to scale by, so it gets the middle factor: 1.0 × 1.25.
    EXPECT_DOUBLE_EQ(one[0].score, 1.25);

    std::vector<RetrievalHit> none;
    EXPECT_EQ(rerank_hits(none, "apple", config_, reranker_), 0u);
}

}  // namespace
}  // namespace lorvane::retrieval
