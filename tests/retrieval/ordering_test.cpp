/*
 * Pins down the three sort orders of retrieval: final hits by score, fused candidates by their
 * fused sum, and hits in reading order by path and position. Ties are settled by chunk id in the
 * two score orders, so equal scores still give a repeatable result. Scores that are not numbers
 * are included, since a plain comparison of them would give the sort no consistent order.
 */
#include "retrieval/ordering.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "hit_fixture.hpp"

namespace lorvane::retrieval {
namespace {

using test::make_hit;

std::vector<std::string> ids(const std::vector<RetrievalHit>& hits) {
    std::vector<std::string> out;
    for (const auto& hit : hits)
        out.push_back(hit.chunk_id);
    return out;
}

TEST(HitOrdering, ScoreDescendingThenChunkIdBytes) {
    std::vector<RetrievalHit> hits = {make_hit("b", "d", 0.5), make_hit("a", "d", 0.5),
                                      make_hit("c", "d", 0.6), make_hit("\xc3\xa9", "d", 0.5),
                                      make_hit("Z", "d", 0.5)};
    sort_hits(hits);
    // Bytes, not locale: 'Z' < 'a' and the two-byte é after every ASCII id.
    EXPECT_EQ(ids(hits), (std::vector<std::string>{"c", "Z", "a", "b", "\xc3\xa9"}));
}

TEST(HitOrdering, NanSortsLastAndFiniteOrderHolds) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<RetrievalHit> hits;
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> score(0.0, 1.0);
    // The fixed seed makes the list repeatable. Multiples of five get NaN, 40 of the 200, which
    // leaves 160 comparable scores. Nine others get minus infinity, which must still sort ahead of
    // NaN and fall back on the chunk id among themselves.
    for (int i = 0; i < 200; ++i) {
        const double s = i % 5 == 0 ? nan : (i % 17 == 0 ? -inf : score(rng));
        hits.push_back(make_hit("c" + std::to_string(i), "d", s));
    }
    sort_hits(hits);
    ASSERT_EQ(hits.size(), 200u);
    std::size_t first_nan = 0;
    while (first_nan < hits.size() && !std::isnan(hits[first_nan].score))
        ++first_nan;
    EXPECT_EQ(first_nan, 160u);
    for (std::size_t i = 1; i < hits.size(); ++i) {
        const auto& a = hits[i - 1];
        const auto& b = hits[i];
        if (i < first_nan) {
            EXPECT_TRUE(a.score > b.score || (a.score == b.score && a.chunk_id < b.chunk_id));
        } else {
            EXPECT_TRUE(std::isnan(b.score));
            // The first NaN hit follows a comparable one, so ids are compared only from the second
            // NaN on. They compare as text, which puts c10 before c5.
            if (i > first_nan) {
                EXPECT_LT(a.chunk_id, b.chunk_id);
            }
        }
    }
}

TEST(FusedOrdering, RrfDescendingThenShorterIdFirst) {
    // The last value is the fused sum. The two equal sums stand in the wrong order here, and NaN
    // must end up last.
    std::vector<FusedCandidate> list = {{"ab", {}, {}, {}, {}, 0.01},
                                        {"a", {}, {}, {}, {}, 0.01},
                                        {"z", {}, {}, {}, {}, 0.02},
                                        {"n", {}, {}, {}, {}, std::nan("")}};
    sort_fused_candidates(list);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].chunk_id, "z");
    EXPECT_EQ(list[1].chunk_id, "a");
    EXPECT_EQ(list[2].chunk_id, "ab");
    EXPECT_EQ(list[3].chunk_id, "n");
}

TEST(ReadingOrder, PathBytesThenStartWithMissingFirst) {
    auto at = [](std::string id, std::string path, std::optional<std::int64_t> start) {
        RetrievalHit hit = make_hit(std::move(id));
        hit.source_path = std::move(path);
        hit.start_char = start;
        return hit;
    };
    // B.md comes first although its chunk starts at 500, because the byte B is below a. Within
    // a.md a missing start sorts even before -1.
    std::vector<RetrievalHit> hits = {at("a120", "a.md", 120), at("a0", "a.md", 0),
                                      at("anone", "a.md", std::nullopt), at("B", "B.md", 500),
                                      at("aneg", "a.md", -1)};
    sort_hits_reading_order(hits);
    EXPECT_EQ(ids(hits), (std::vector<std::string>{"B", "anone", "aneg", "a0", "a120"}));
}

}  // namespace
}  // namespace lorvane::retrieval
