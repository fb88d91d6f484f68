/*
 * Checks the final score formula one factor at a time: adjust_scores multiplies the fused score by
 * importance, stage and age factors, then adds a bonus for a name match. Each table row becomes a
 * single hit and a configuration.
 */
#include "retrieval/scoring.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "hit_fixture.hpp"

namespace lorvane::retrieval {
namespace {

constexpr std::int64_t kNow = 1'717'243'200'000;  // 2024-06-01T12:00:00Z
constexpr std::int64_t kDay = 86'400'000;

struct ScoreCase {
    const char* name;
    std::int64_t importance = 1;
    domain::KnowledgeStage stage = domain::KnowledgeStage::Raw;
    std::int64_t age_ms = 0;
    double rrf = 0.01;
    double name_score = 0.0;
    bool prefer_opinion = false;
    bool decay = false;
    double half_life = 180.0;
    double want;
};

TEST(AdjustScores, FactorsMultiplyAndNameBonusAdds) {
    // Importance is clamped to 1..5 and adds up to 15 percent, so 3 gives 1.075 and 9 counts as 5.
    // The age factor is 0.9 + 0.2 × exp(-age / half-life), about 0.974 at 180 days; future dates
    // count as age 0, and a zero half-life gives the full 1.1 at any age. The name bonus is 0.03
    // times the name score clamped to 0..1, so a hit with no fused score gets 0.027 from 0.9
    // whatever its other factors.
    const ScoreCase cases[] = {
        {.name = "plain", .want = 0.01},
        {.name = "importance 0", .importance = 0, .want = 0.01},
        {.name = "importance -3", .importance = -3, .want = 0.01},
        {.name = "importance 3", .importance = 3, .want = (1.0 + 0.15 * 2 / 4.0) * 0.01},
        {.name = "importance 9", .importance = 9, .want = 1.15 * 0.01},
        {.name = "opinion preferred",
         .stage = domain::KnowledgeStage::Opinion,
         .prefer_opinion = true,
         .want = 1.2 * 0.01},
        {.name = "digest preferred",
         .stage = domain::KnowledgeStage::Digest,
         .prefer_opinion = true,
         .want = 1.1 * 0.01},
        {.name = "opinion not preferred", .stage = domain::KnowledgeStage::Opinion, .want = 0.01},
        {.name = "changed now", .decay = true, .want = 1.1 * 0.01},
        {.name = "in the future", .age_ms = -5 * kDay, .decay = true, .want = 1.1 * 0.01},
        {.name = "one half-life old",
         .age_ms = 180 * kDay,
         .decay = true,
         .want = (0.9 + 0.2 * std::exp(-1.0)) * 0.01},
        {.name = "half-life 0",
         .age_ms = 900 * kDay,
         .decay = true,
         .half_life = 0.0,
         .want = 1.1 * 0.01},
        {.name = "name-only hit",
         .importance = 5,
         .stage = domain::KnowledgeStage::Opinion,
         .age_ms = 3 * kDay,
         .rrf = 0.0,
         .name_score = 0.9,
         .prefer_opinion = true,
         .decay = true,
         .want = 0.03 * 0.9},
        {.name = "name score clamped", .rrf = 0.0, .name_score = 4.0, .want = 0.03},
        {.name = "negative name score", .name_score = -1.0, .want = 0.01},
    };
    for (const ScoreCase& c : cases) {
        config_store::AppConfig config;
        config.prefer_opinion = c.prefer_opinion;
        config.time_decay_enabled = c.decay;
        config.time_decay_half_life = c.half_life;
        std::vector<RetrievalHit> hits = {test::make_hit("c")};
        hits[0].importance = c.importance;
        hits[0].knowledge_stage = c.stage;
        hits[0].doc_mtime_ms = kNow - c.age_ms;
        hits[0].rrf = c.rrf;
        // A deliberately absurd starting value: the result must be built from the fused score and
        // overwrite whatever was here.
        hits[0].score = 123.0;
        hits[0].name_score = c.name_score;
        adjust_scores(hits, config, kNow);
        EXPECT_DOUBLE_EQ(hits[0].score, c.want) << c.name;
    }
}

}  // namespace
}  // namespace lorvane::retrieval
