/*
 * Checks the three steps that judge and trim a ranked hit list: the relevance floor, the evidence
 * gate and the cap per document. The floor edits its list in place and returns the number dropped,
 * the gate only reads the hits and grades them, and the cap returns a new list with its own drop
 * count. Most inputs sit exactly on a threshold or one small step past it, so a changed comparison
 * or default shows up at once.
 */
#include "retrieval/evidence.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "hit_fixture.hpp"

namespace lorvane::retrieval {
namespace {

using test::make_hit;

// The boundary values in these tests belong to the default thresholds; a changed default needs new
// numbers here.
const EvidenceThresholds kDefaults{};

TEST(RelevanceFloor, AnySignalKeepsAHit) {
    // One signal is enough to stay: a distance up to 0.90, a bm25 score from 25.5 or a name score
    // from 0.6. A hit with three near misses is dropped, and NaN counts as no signal.
    std::vector<RetrievalHit> hits = {
        make_hit("bm25-exact", "d", 0, std::nullopt, 25.5f),
        make_hit("bm25-low", "d", 0, std::nullopt, 25.4f),
        make_hit("near", "d", 0, 0.90f),
        make_hit("far", "d", 0, 0.9000001f),
        make_hit("named", "d", 0, std::nullopt, std::nullopt, 0.6),
        make_hit("weak-name", "d", 0, 2.0f, 1.0f, 0.59),
        make_hit("nan", "d", 0, std::nanf(""), std::nanf("")),
        make_hit("nothing"),
    };
    EXPECT_EQ(retain_confident_hits(hits, kDefaults), 5u);
    ASSERT_EQ(hits.size(), 3u);
    EXPECT_EQ(hits[0].chunk_id, "bm25-exact");
    EXPECT_EQ(hits[1].chunk_id, "near");
    EXPECT_EQ(hits[2].chunk_id, "named");
}

struct GateCase {
    const char* name;
    std::vector<RetrievalHit> hits;
    EvidenceStrength want;
};

TEST(EvidenceGate, Boundaries) {
    using E = EvidenceStrength;
    const float nan = std::nanf("");
    // A single strong signal gives Found. Weak evidence needs two things together: a mid distance
    // plus another hit of the same note, or a weak distance and a weak bm25 score, which may come
    // from different notes. The midpoint is about 0.805 and must be computed in float as the gate
    // does, since nextafter moves it by just one float step.
    const GateCase cases[] = {
        {"empty", {}, E::NoEvidence},
        {"strong distance", {make_hit("a", "d", 0, 0.71f)}, E::Found},
        {"strong bm25", {make_hit("a", "d", 0, std::nullopt, 50.0f)}, E::Found},
        {"just past strong", {make_hit("a", "d", 0, 0.7100001f)}, E::NoEvidence},
        {"just below strong bm25", {make_hit("a", "d", 0, std::nullopt, 49.99f)}, E::NoEvidence},
        {"strong name", {make_hit("a", "d", 0, std::nullopt, std::nullopt, 0.9)}, E::Found},
        {"one mid hit", {make_hit("a", "d", 0, 0.80f)}, E::NoEvidence},
        {"two mid hits of one note",
         {make_hit("a", "d", 0, 0.80f), make_hit("b")},
         E::WeakEvidence},
        {"two mid hits of two notes",
         {make_hit("a", "d1", 0, 0.80f), make_hit("b", "d2")},
         E::NoEvidence},
        // The midpoint is (0.71f + 0.90f) * 0.5f in single precision.
        {"at the f32 midpoint",
         {make_hit("a", "d", 0, (0.71f + 0.90f) * 0.5f), make_hit("b")},
         E::WeakEvidence},
        {"past the f32 midpoint",
         {make_hit("a", "d", 0, std::nextafter((0.71f + 0.90f) * 0.5f, 1.0f)), make_hit("b")},
         E::NoEvidence},
        {"weak pair from two hits",
         {make_hit("a", "d1", 0, 0.85f), make_hit("b", "d2", 0, std::nullopt, 30.0f)},
         E::WeakEvidence},
        {"weak distance alone", {make_hit("a", "d1", 0, 0.85f)}, E::NoEvidence},
        {"weak bm25 alone", {make_hit("a", "d1", 0, std::nullopt, 30.0f)}, E::NoEvidence},
        {"NaN ignored", {make_hit("a", "d1", 0, nan, nan), make_hit("b", "d2", 0, 0.5f)}, E::Found},
    };
    for (const GateCase& c : cases)
        EXPECT_EQ(evidence_strength(c.hits, kDefaults), c.want) << c.name;
}

std::vector<std::string> ids(const std::vector<RetrievalHit>& hits) {
    std::vector<std::string> out;
    for (const auto& hit : hits)
        out.push_back(hit.chunk_id);
    return out;
}

TEST(Diversity, CapPerDocumentThenCutToK) {
    std::vector<RetrievalHit> hits;
    for (const char* id : {"a1", "a2", "a3", "b1", "c1", "d1", "e1", "f1", "a4"}) {
        // The first letter of the id serves as the document id, so a1 to a4 belong to one note.
        hits.push_back(make_hit(id, std::string(1, id[0])));
    }
    // The walk keeps a1 and a2, drops a3 at the cap of 2, then takes b1 to e1 and stops at six.
    DiversifiedHits six = diversify_hits(hits, 2, 6);
    EXPECT_EQ(ids(six.kept), (std::vector<std::string>{"a1", "a2", "b1", "c1", "d1", "e1"}));
    EXPECT_EQ(six.dropped, 1u);  // a3; f1 and a4 were never walked

    // With room for everything, only the cap acts: nine hits less a3 and a4 leaves seven.
    DiversifiedHits all = diversify_hits(hits, 2, 100);
    EXPECT_EQ(all.kept.size(), 7u);
    EXPECT_EQ(all.dropped, 2u);

    // A limit of zero ends the walk before the first hit, so nothing counts as dropped.
    DiversifiedHits none = diversify_hits(hits, 2, 0);
    EXPECT_TRUE(none.kept.empty());
    EXPECT_EQ(none.dropped, 0u);
}

}  // namespace
}  // namespace lorvane::retrieval
