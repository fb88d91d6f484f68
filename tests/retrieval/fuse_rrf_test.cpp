/*
 * Fuses small hand-written vector and BM25 lists by reciprocal rank and checks the order, ranks
 * and sums that come out. A chunk earns weight / (60 + position) from a list that names it, the
 * two shares add up, and a higher sum sorts first.
 */
#include <gtest/gtest.h>

#include <vector>

#include "retrieval/fusion.hpp"

namespace lorvane::retrieval {
namespace {

TEST(FuseRrf, PositionsCountRepeatsAndTiesGoByChunkId) {
    const std::vector<storage::VectorHit> vector_hits = {
        {"a", 0.1f}, {"b", 0.2f}, {"a", 0.3f}, {"c", 0.4f}};
    const std::vector<Bm25Hit> bm25_hits = {{"d", 30.0f}, {"b", 20.0f}, {"d", 10.0f}};
    const auto fused = fuse_rrf(vector_hits, bm25_hits, 0.6, 0.4, 60.0);
    ASSERT_EQ(fused.size(), 4u);
    // b: 0.6/62 + 0.4/62; a: 0.6/61; c: 0.6/64; d: 0.4/61.
    EXPECT_EQ(fused[0].chunk_id, "b");
    // Compared with exact equality, so the sum has to be formed in doubles, just as written here.
    EXPECT_EQ(fused[0].rrf, 0.6 / 62.0 + 0.4 / 62.0);
    EXPECT_EQ(fused[0].vector_rank, 2u);
    EXPECT_EQ(fused[0].bm25_rank, 2u);
    EXPECT_EQ(fused[0].bm25_score, 20.0f);
    EXPECT_EQ(fused[1].chunk_id, "a");
    EXPECT_EQ(fused[1].vector_distance, 0.1f);  // its first place
    EXPECT_EQ(fused[1].bm25_rank, std::nullopt);
    EXPECT_EQ(fused[2].chunk_id, "c");
    EXPECT_EQ(fused[2].vector_rank, 4u);  // position 3 was used up by the repeat
    EXPECT_EQ(fused[3].chunk_id, "d");
    EXPECT_EQ(fused[3].rrf, 0.4 / 61.0);
    EXPECT_EQ(fused[3].vector_distance, std::nullopt);

    const auto tied = fuse_rrf({}, std::vector<Bm25Hit>{{"ab", 1.0f}}, 0.6, 0.4, 60.0);
    // Equal weights and two first places give both chunks 0.4/61, so only the id order can
    // separate them.
    const auto both = fuse_rrf(std::vector<storage::VectorHit>{{"ab", 0.0f}},
                               std::vector<Bm25Hit>{{"a", 1.0f}}, 0.4, 0.4, 60.0);
    EXPECT_EQ(both[0].chunk_id, "a");
    EXPECT_EQ(both[1].chunk_id, "ab");
    EXPECT_TRUE(fuse_rrf({}, {}, 0.6, 0.4, 60.0).empty());
    EXPECT_EQ(tied.size(), 1u);
}

}  // namespace
}  // namespace lorvane::retrieval
