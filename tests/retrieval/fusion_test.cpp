/*
 * Checks the two ends of recall: fusing ranked lists into one, and fetching the nearest chunks
 * from a real vector table. The fusion tests use literal lists and compare whole candidates or
 * exact doubles, so a change in summing order or rounding shows up. The recall test writes vectors
 * to a temporary store and reads them back through the configured recall size.
 */
#include "retrieval/fusion.hpp"

#include <gtest/gtest.h>

#include "retrieval/recall.hpp"
#include "support/temp_dir.hpp"

namespace lorvane::retrieval {
namespace {

using storage::VectorHit;

TEST(FuseRrf, WeightedReciprocalRanksToTheLastBit) {
    // Both lists repeat an id with a better value the second time (a at 0.05, d at 99). The first
    // place still decides rank, distance and score, while the repeat uses up a position.
    const std::vector<VectorHit> vectors = {{"a", 0.1f}, {"b", 0.2f}, {"a", 0.05f}, {"c", 0.3f}};
    const std::vector<storage::bm25::Bm25Hit> bm25 = {
        {"d", 40.0f}, {"b", 30.0f}, {"d", 99.0f}, {"a", 10.0f}};
    const std::vector<FusedCandidate> fused = fuse_rrf(vectors, bm25, 0.6, 0.4, 60.0);

    // Each sum in the order the lists are walked, in doubles.
    const double a = 0.6 / (1 + 60.0) + 0.4 / (4 + 60.0);
    const double b = 0.6 / (2 + 60.0) + 0.4 / (2 + 60.0);
    const double c = 0.6 / (4 + 60.0);  // position 3 was the repeat of a
    const double d = 0.4 / (1 + 60.0);
    const std::vector<FusedCandidate> want = {
        {"b", 2, 0.2f, 2, 30.0f, b},
        {"a", 1, 0.1f, 4, 10.0f, a},
        {"c", 4, 0.3f, {}, {}, c},
        {"d", {}, {}, 1, 40.0f, d},
    };
    // The leaders are close: b is 1/62, about 0.016129, and a is 0.6/61 + 0.4/64, about 0.016086.
    // These checks confirm that the list above is in descending order.
    ASSERT_GT(b, a);
    ASSERT_GT(c, d);
    EXPECT_EQ(fused, want);
}

TEST(FuseRrf, SingleListsTiesAndEmptyInput) {
    const std::vector<VectorHit> vectors = {{"x", 0.5f}, {"y", 0.6f}, {"z", 0.7f}};
    const std::vector<FusedCandidate> semantic = fuse_rrf(vectors, {}, 0.6, 0.4, 60.0);
    ASSERT_EQ(semantic.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(semantic[i].chunk_id, vectors[i].chunk_id);
        EXPECT_EQ(semantic[i].vector_rank, i + 1);
        EXPECT_FALSE(semantic[i].bm25_rank);
    }

    const std::vector<storage::bm25::Bm25Hit> keyword = {{"k1", 9.0f}};
    const std::vector<FusedCandidate> only_bm25 = fuse_rrf({}, keyword, 0.6, 0.4, 60.0);
    ASSERT_EQ(only_bm25.size(), 1u);
    EXPECT_EQ(only_bm25[0].rrf, 0.4 / 61.0);
    EXPECT_FALSE(only_bm25[0].vector_distance);

    // Equal scores: chunk ids in byte order, the shorter first.
    const std::vector<VectorHit> first = {{"ab", 0.1f}};
    const std::vector<storage::bm25::Bm25Hit> second = {{"a", 1.0f}};
    const std::vector<FusedCandidate> tied = fuse_rrf(first, second, 0.5, 0.5, 60.0);
    ASSERT_EQ(tied.size(), 2u);
    EXPECT_EQ(tied[0].chunk_id, "a");
    EXPECT_EQ(tied[1].chunk_id, "ab");

    EXPECT_TRUE(fuse_rrf({}, {}, 0.6, 0.4, 60.0).empty());
}

TEST(VectorRecall, NearestFirstWithTheRecallSize) {
    lorvane::test::TempDir dir;
    const storage::VectorStore store = storage::connect_vector_store(dir / "lance", 4);
    const std::vector<std::string> ids = {"far", "near", "mid"};
    const std::vector<std::vector<float>> vectors = {{0, 0, 0, 3}, {1, 0, 0, 0}, {0, 1, 0, 0}};
    storage::write_chunk_vectors(store, ids, vectors);

    config_store::AppConfig config;
    // Three vectors are stored, so a recall size of two has to leave out the farthest.
    config.vector_recall_k = 2;
    const std::vector<float> query = {1, 0.5f, 0, 0};
    const std::vector<VectorHit> hits = vector_recall(store, query, config);
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].chunk_id, "near");
    // Distances are squared: near differs from the query by 0.5 on one axis, giving 0.25, and mid
    // gives 1 + 0.25.
    EXPECT_FLOAT_EQ(hits[0].distance, 0.25f);
    EXPECT_EQ(hits[1].chunk_id, "mid");
    EXPECT_FLOAT_EQ(hits[1].distance, 1.25f);
}

}  // namespace
}  // namespace lorvane::retrieval
