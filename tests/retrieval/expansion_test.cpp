/*
 * Tests the two ways a hit list grows after ranking: neighbouring chunks of a good hit, and the
 * remaining chunks of a short note. Both work on a real store, so the fixture first writes notes,
 * then loads hits from them, and the expansion call reads the neighbours back from the same
 * tables. New hits go directly behind the hit that brought them in, with a slightly lowered score.
 * The tests check the order of ids as well as the counters, since each can be right while the
 * other is wrong.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "hit_fixture.hpp"
#include "retrieval/expand/adjacent.hpp"
#include "retrieval/short_doc/short_doc.hpp"
#include "storage/store_fixture.hpp"

namespace lorvane::retrieval {
namespace {

using Vec = std::vector<float>;

// Different lengths, empty vectors and zero vectors give 0 instead of a division by zero or an
// error. For the last case the sum of squares is 1e-8, below the float epsilon of about 1.2e-7, so
// it is treated as a zero vector.
TEST(CosineSimilarity, DegenerateInputsGiveZero) {
    struct Case {
        Vec a, b;
        float want;
    };
    const Case cases[] = {
        {{1, 0}, {1, 0}, 1.0f},     {{1, 0}, {0, 2}, 0.0f}, {{3, 4}, {-3, -4}, -1.0f},
        {{1, 0}, {1, 0, 0}, 0.0f},  {{}, {}, 0.0f},         {{0, 0}, {1, 0}, 0.0f},
        {{1e-4f, 0}, {1, 0}, 0.0f},  // sum of squares below the f32 epsilon
    };
    for (const Case& c : cases)
        EXPECT_FLOAT_EQ(cosine_similarity(c.a, c.b), c.want);
}

TEST(OpenFence, OddMarkerCountInTheSameSection) {
    // Both chunks must have the same heading for a fence to carry over, and two missing headings
    // count as the same.
    const std::optional<std::string> h = "# A", other = "# B", none;
    EXPECT_TRUE(continues_open_fence("```cpp\nint x;", h, h));
    EXPECT_FALSE(continues_open_fence("```cpp\nint x;\n```", h, h));
    EXPECT_TRUE(continues_open_fence("````", h, h));  // one marker: they do not overlap
    EXPECT_FALSE(continues_open_fence("```cpp", h, other));
    EXPECT_FALSE(continues_open_fence("```cpp", h, none));
    EXPECT_TRUE(continues_open_fence("```cpp", none, none));
}

// Fixture that stores notes and turns their chunks into hits. The hits are snapshots, so a later
// change to the store does not alter them.
class Expansion : public storage::test::StoreTest {
  protected:
    // A note whose chunk i has text "<path> text i", heading "# H" and vector vectors[i]
    // (an empty vector stores none).
    std::vector<storage::ChunkFields> note(std::string_view path, const std::vector<Vec>& vectors,
                                           const std::vector<std::string>& texts = {}) {
        storage::upsert_document(store_, document(path));
        std::vector<storage::ChunkFields> chunks;
        for (std::size_t i = 0; i < vectors.size(); ++i) {
            std::string text =
                i < texts.size() ? texts[i] : std::string(path) + " text " + std::to_string(i);
            chunks.push_back(chunk(domain::doc_id_for(path), static_cast<std::int64_t>(i), text));
            storage::insert_chunk(store_, chunks.back());
            // Chunks without a vector are left out of the embeddings on purpose, to test how the
            // expansion treats them.
            if (!vectors[i].empty())
                storage::store_chunk_embeddings(store_,
                                                std::vector<std::string>{chunks.back().chunk_id},
                                                std::vector<Vec>{vectors[i]});
        }
        return chunks;
    }

    // The chunk must already be stored, as the loaded row is dereferenced unchecked. rrf is half
    // the score so that a test can tell whether both values were scaled, each from its own base.
    RetrievalHit hit(const storage::ChunkFields& c, std::optional<float> distance, double score) {
        RetrievalHit h = build_hit(*storage::load_chunk_hit(store_, c.chunk_id));
        h.vector_distance = distance;
        h.rrf = score / 2;
        h.score = score;
        return h;
    }

    static std::vector<std::string> ids(const std::vector<RetrievalHit>& hits) {
        std::vector<std::string> out;
        for (const RetrievalHit& h : hits)
            out.push_back(h.chunk_id);
        return out;
    }

    config_store::AppConfig config_ = [] {
        config_store::AppConfig c;
        c.expansion_enabled = true;
        return c;
    }();
    // A unit vector along the first axis: a chunk vector {1, 0} has similarity 1 to it and {0, 1}
    // has 0.
    const Vec q_ = {1, 0};
};

TEST_F(Expansion, AcceptsNeighboursCloseToTheQuestion) {
    const Vec near = {1, 0}, far = {0, 1};
    // The hit is chunk 2. Chunk 1 is close to the question and is added, chunk 3 is not and is
    // rejected, and chunk 4 is close but two positions away, so it is never a candidate.
    auto c = note("a.md", {far, near, near, far, near});
    std::vector<RetrievalHit> hits = {hit(c[2], 0.2f, 0.5)};

    const ExpansionStats stats = expand_adjacent_chunks(hits, q_, config_, store_);
    EXPECT_EQ(ids(hits), (std::vector{c[2].chunk_id, c[1].chunk_id}));
    EXPECT_EQ(stats, (ExpansionStats{.parents = 1, .candidates = 2, .added = 1, .rejected = 1}));
    const RetrievalHit& added = hits[1];
    // The added chunk takes its parent's score and rrf times 0.985, which keeps it just below the
    // parent. Its distance is its own, measured against the question.
    EXPECT_EQ(added.score, 0.5 * 0.985);
    EXPECT_EQ(added.rrf, 0.25 * 0.985);
    EXPECT_EQ(added.vector_distance, 0.0f);  // 1 - similarity to the question
    EXPECT_EQ(added.bm25_score, std::nullopt);
    EXPECT_EQ(added.chunk_text, "a.md text 1");
}

TEST_F(Expansion, FirstChunkHasOnlyItsFollower) {
    // Position 0 has no predecessor, which leaves one candidate; chunk 2 lies beyond the radius.
    auto c = note("a.md", {{1, 0}, {1, 0}, {1, 0}});
    std::vector<RetrievalHit> hits = {hit(c[0], 0.1f, 1.0)};
    const ExpansionStats stats = expand_adjacent_chunks(hits, q_, config_, store_);
    EXPECT_EQ(ids(hits), (std::vector{c[0].chunk_id, c[1].chunk_id}));
    EXPECT_EQ(stats.candidates, 1u);
}

TEST_F(Expansion, UnexpandableHitsAreKeptAlone) {
    auto a = note("a.md", {{1, 0}, {1, 0}});
    auto b = note("b.md", {{}, {1, 0}});
    // Three hits that cannot be parents: one without a distance, one at distance 1.0 and one whose
    // own chunk has no embedding. None counts as a parent, so all counters stay zero.
    std::vector<RetrievalHit> hits = {hit(a[0], std::nullopt, 1.0), hit(a[1], 1.0f, 0.9),
                                      hit(b[0], 0.1f, 0.8)};
    const auto before = ids(hits);
    EXPECT_EQ(expand_adjacent_chunks(hits, q_, config_, store_), ExpansionStats{});
    EXPECT_EQ(ids(hits), before);

    // The first round switches the feature off with a usable question vector; the second leaves it
    // on but passes an empty vector.
    for (bool disabled : {true, false}) {
        config_store::AppConfig config = config_;
        config.expansion_enabled = !disabled;
        std::vector<RetrievalHit> one = {hit(a[0], 0.1f, 1.0)};
        const Vec query = disabled ? q_ : Vec{};
        EXPECT_EQ(expand_adjacent_chunks(one, query, config, store_), ExpansionStats{});
        EXPECT_EQ(one.size(), 1u);
    }
}

TEST_F(Expansion, NeverRepeatsAHitOrANeighbour) {
    auto c = note("a.md", {{1, 0}, {1, 0}, {1, 0}, {}});
    // Every neighbour is a hit already, except chunk 3, which has no embedding.
    std::vector<RetrievalHit> hits = {hit(c[0], 0.1f, 1.0), hit(c[1], 0.1f, 0.9),
                                      hit(c[2], 0.1f, 0.8)};
    // The candidates are 1 for chunk 0, 2 for chunk 1 and 2 for chunk 2, five in all. Four of them
    // are hits already and raise no other counter; the fifth is chunk 3.
    const ExpansionStats stats = expand_adjacent_chunks(hits, q_, config_, store_);
    EXPECT_EQ(ids(hits), (std::vector{c[0].chunk_id, c[1].chunk_id, c[2].chunk_id}));
    EXPECT_EQ(stats, (ExpansionStats{.parents = 3, .candidates = 5, .without_embedding = 1}));
}

TEST_F(Expansion, OpenFencePullsInTheRestOfTheBlock) {
    const Vec far = {0, 1};
    for (const auto& [text, want_added] :
         std::vector<std::pair<std::string, std::size_t>>{{"```py\nx = 1", 2}, {"```a```", 0}}) {
        SCOPED_TRACE(text);
        // Both rounds use the same path, so the first note has to go before the second is stored.
        exec("DELETE FROM chunks; DELETE FROM documents");
        auto c =
            note("a.md", {{1, 0}, far, far, far}, {text, "more code", "even more", "the end```"});
        // A radius of 3 makes chunks 1 to 3 candidates. Their vectors are at right angles to the
        // question, so only an open fence in the hit can let them in. The first text has one
        // marker and is open; the second has two and is closed.
        config_.expansion_radius = 3;
        std::vector<RetrievalHit> hits = {hit(c[0], 0.1f, 1.0)};
        const ExpansionStats stats = expand_adjacent_chunks(hits, q_, config_, store_);
        EXPECT_EQ(stats.added, want_added);
        if (want_added == 2) {
            // Capped at EXPANSION_MAX_PER_PARENT, lowest positions first.
            EXPECT_EQ(ids(hits), (std::vector{c[0].chunk_id, c[1].chunk_id, c[2].chunk_id}));
            EXPECT_EQ(stats.by_fence, 3u);  // the third is accepted, then the cap stops
        } else {
            EXPECT_EQ(stats.rejected, 3u);
        }
    }
}

TEST_F(Expansion, FailedReadLeavesTheListUntouched) {
    auto c = note("a.md", {{1, 0}, {1, 0}});
    std::vector<RetrievalHit> hits = {hit(c[0], 0.1f, 1.0)};
    // The table is dropped only now because hit() reads from it. The expansion then fails on its
    // first read, and the caller must be left with the list it passed in.
    exec("DROP TABLE chunks");
    EXPECT_THROW(expand_adjacent_chunks(hits, q_, config_, store_), domain::AppError);
    EXPECT_EQ(hits.size(), 1u);
}

// Uses the same fixture; the notes here need no vectors, because completing a short note compares
// nothing with the question.
class ShortDocs : public Expansion {};

TEST_F(ShortDocs, AddsTheRestOfAShortNoteAfterItsFirstHit) {
    // Twelve chunks is still a short note and 13 is not. Two of the twelve are hits already, so
    // ten are added.
    auto a = note("a.md", std::vector<Vec>(12, Vec{}));
    auto b = note("b.md", std::vector<Vec>(13, Vec{}));
    std::vector<RetrievalHit> hits = {hit(a[5], 0.3f, 1.0), hit(b[0], 0.2f, 0.9),
                                      hit(a[7], std::nullopt, 0.8)};
    EXPECT_EQ(expand_short_docs(hits, store_, config_), 10u);

    std::vector<std::string> want = {a[5].chunk_id};
    for (int i : {0, 1, 2, 3, 4, 6, 8, 9, 10, 11})
        want.push_back(a[i].chunk_id);
    want.push_back(b[0].chunk_id);  // 13 chunks: too long to complete
    want.push_back(a[7].chunk_id);  // a later hit of a walked note stays where it was
    EXPECT_EQ(ids(hits), want);
    // Added chunks take 0.97 of the score and rrf of the note's first hit and copy its distance,
    // as they have no vector to measure.
    EXPECT_EQ(hits[1].score, 1.0 * 0.97);
    EXPECT_EQ(hits[1].rrf, 0.5 * 0.97);
    EXPECT_EQ(hits[1].vector_distance, 0.3f);
    EXPECT_EQ(hits[1].name_score, 0.0);
}

TEST_F(ShortDocs, CharacterBudgetStopsOneNoteOnly) {
    config_.short_doc_max_chars = 500;
    const std::string big(300, 'x');
    auto a = note("a.md", {{}, {}, {}, {}}, {"hit", big, big, "tiny"});
    auto b = note("b.md", {{}, {}}, {std::string(900, 'y'), "short b"});
    std::vector<RetrievalHit> hits = {hit(a[0], 0.1f, 1.0), hit(b[0], 0.1f, 0.9)};
    // a: the first 300 fit, the second would pass 500 and ends a (its "tiny" is not
    // looked at); b's own 900 characters do not count, and its short chunk fits.
    EXPECT_EQ(expand_short_docs(hits, store_, config_), 2u);
    EXPECT_EQ(ids(hits), (std::vector{a[0].chunk_id, a[1].chunk_id, b[0].chunk_id, b[1].chunk_id}));
}

TEST_F(ShortDocs, NothingForArchivedNotesOrWhenOff) {
    auto a = note("a.md", {{}, {}});
    std::vector<RetrievalHit> hits = {hit(a[0], 0.1f, 1.0)};
    config_.short_doc_expand = false;
    EXPECT_EQ(expand_short_docs(hits, store_, config_), 0u);
    // Switched on again, so the zeros that follow come from the empty list and from the archived
    // note, not from the setting.
    config_.short_doc_expand = true;
    std::vector<RetrievalHit> none;
    EXPECT_EQ(expand_short_docs(none, store_, config_), 0u);
    // The hit was loaded before this call and still describes an active note, so the expansion has
    // to learn of the archiving from the store.
    storage::archive_document(store_, domain::doc_id_for("a.md"));
    EXPECT_EQ(expand_short_docs(hits, store_, config_), 0u);
    EXPECT_EQ(hits.size(), 1u);
}

}  // namespace
}  // namespace lorvane::retrieval
