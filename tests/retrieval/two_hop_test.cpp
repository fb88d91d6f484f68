/*
 * Runs two_hop_retrieve over a small index built with a real embedder and compares it with a plain
 * retrieve_with_options call on the same question and vector. The fixture sets its thresholds so
 * that the first hop finds something, but only weak evidence, which is the state that leads to a
 * second hop here. One test lets that hop run and checks merge order, counts and the cap on hits;
 * the other changes one condition at a time and expects the first hop's result back. The calls
 * share config_, so a change to it affects the calls made after it.
 */
#include "retrieval/two_hop/two_hop.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "indexed_fixture.hpp"
#include "providers/embedding/onnx_embedder.hpp"
#include "support/fixture_models.hpp"

namespace lorvane::retrieval {
namespace {

using lorvane::test::fixture_embedder;

// The range form lets a test compare just the front of a hit list.
template <class It>
std::vector<std::string> ids(It begin, It end) {
    std::vector<std::string> out;
    for (It it = begin; it != end; ++it)
        out.push_back(it->chunk_id);
    return out;
}

std::vector<std::string> ids(const std::vector<RetrievalHit>& hits) {
    return ids(hits.begin(), hits.end());
}

// Gives one path per hit, repeats included, so a comparison shows which note holds each place.
std::vector<std::string> docs_of(const std::vector<RetrievalHit>& hits) {
    std::vector<std::string> out;
    for (const RetrievalHit& hit : hits)
        out.push_back(hit.source_path);
    return out;
}

// Two notes on two subjects; the question names both, its vector only the first.
class TwoHop : public test::IndexedStores {
  protected:
    TwoHop() : IndexedStores(512) {}

    void SetUp() override {
        const auto& e = fixture_embedder();
        add_embedded_note(document("番茄炒蛋.md"),
                          {"番茄炒蛋的做法：先炒蛋再炒番茄", "番茄炒蛋的做法要少放糖"}, e);
        add_embedded_note(document("家庭预算.md"),
                          {"家庭预算的记账方法：每月记账", "家庭预算的记账方法与分类"}, e);
        commit();
        options_.mode = RecallMode::Semantic;
        options_.allow_retry = true;
        // Each note has two chunks and the vector search returns two, so the nearer note fills the
        // whole first hop.
        config_.vector_recall_k = 2;
        config_.final_k = 2;
        // Nothing is strong and every hit passes the floor, so two hits of one note make the
        // evidence weak.
        config_.evidence_vector_strong_max = 0.0f;
        config_.evidence_vector_weak_max = 2.0f;
        // BM25 scores stay far below a billion, so the vector thresholds alone set the evidence
        // level.
        config_.evidence_bm25_strong_min = 1e9f;
        config_.evidence_bm25_weak_min = 1e9f;
        config_.name_match_enabled = false;
        config_.short_doc_expand = false;
        query_vector_ = e.embed(std::vector<std::string>{"番茄炒蛋的做法"}).front();
    }

    TwoHopResult run(const providers::EmbeddingProvider* embedder) {
        // The question's vector is passed in ready made; a null embedder leaves only the first
        // hop.
        return two_hop_retrieve(context(), embedder, options_, kQuestion, query_vector_);
    }

    static constexpr std::string_view kQuestion = "番茄炒蛋的做法以及家庭预算的记账方法";
    RetrievalOptions options_;
    std::vector<float> query_vector_;
};

TEST_F(TwoHop, SplitQuestionMergesTheSecondSubject) {
    // These checks establish the starting point: unless the first hop is weak and misses the
    // second note, the merge below would prove nothing.
    const RetrievalResult first =
        retrieve_with_options(kQuestion, query_vector_, context(), options_);
    ASSERT_EQ(first.evidence, EvidenceStrength::WeakEvidence);
    ASSERT_EQ(docs_of(first.hits), (std::vector<std::string>{"番茄炒蛋.md", "番茄炒蛋.md"}));

    // vector_recall_k is still 2, so the first hop again brings two hits and leaves two of the
    // four places free.
    config_.final_k = 4;
    const TwoHopResult two = run(&fixture_embedder());
    EXPECT_EQ(two.hops, 2);
    EXPECT_EQ(two.trigger, "weak_evidence");
    // 以及 splits the question into these two pieces, and no query built from the top hit's heading
    // or title follows them.
    EXPECT_EQ(two.extra_queries,
              (std::vector<std::string>{"番茄炒蛋的做法", "家庭预算的记账方法"}));
    const RetrievalResult& r = two.result;
    // First-hop hits keep their places; the second subject fills the rest.
    EXPECT_EQ(docs_of(r.hits), (std::vector<std::string>{"番茄炒蛋.md", "番茄炒蛋.md",
                                                         "家庭预算.md", "家庭预算.md"}));
    // Second-hop hits may follow in this list, so only its first two entries are compared with the
    // first hop.
    EXPECT_EQ(ids(r.prefloor_hits.begin(), r.prefloor_hits.begin() + 2), ids(first.prefloor_hits));
    EXPECT_EQ(r.after_filter, 4u);
    EXPECT_EQ(r.dropped_by_filter, 0u);
    EXPECT_EQ(r.dropped_by_relevance, 0u);
    EXPECT_EQ(r.final_count, 4u);
    // vector_count keeps the first hop's value, although the merged list is longer.
    EXPECT_EQ(r.vector_count, first.vector_count);
    EXPECT_EQ(r.evidence, EvidenceStrength::WeakEvidence);
    EXPECT_EQ(r.sources.size(), 4u);
    // The plan holds the whole question, not one of its pieces.
    EXPECT_EQ(r.plan.query, kQuestion);

    // With k filled by the first hop, no second-hop hit gets in.
    config_.final_k = 2;
    EXPECT_EQ(docs_of(run(&fixture_embedder()).result.hits),
              (std::vector<std::string>{"番茄炒蛋.md", "番茄炒蛋.md"}));
}

TEST_F(TwoHop, FirstHopStandsWithoutTrigger) {
    struct Case {
        const char* name;
        // The lambdas below capture nothing, so they convert to a plain function pointer.
        void (*change)(config_store::AppConfig&);
        bool embedder;
    };
    // Each case breaks one condition. With the strong limit at 2.0 the same distances count as
    // strong; with the weak limit at 0.0 they no longer count even as weak.
    const Case cases[] = {
        {"no embedder", [](config_store::AppConfig&) {}, false},
        {"disabled", [](config_store::AppConfig& c) { c.two_hop_enabled = false; }, true},
        {"no extra query", [](config_store::AppConfig& c) { c.two_hop_max_extra = 0; }, true},
        {"found", [](config_store::AppConfig& c) { c.evidence_vector_strong_max = 2.0f; }, true},
        {"no evidence", [](config_store::AppConfig& c) { c.evidence_vector_weak_max = 0.0f; },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const config_store::AppConfig saved = config_;
        c.change(config_);
        // Runs after the change, so both calls work under the same thresholds and their hits can
        // be compared.
        const RetrievalResult first =
            retrieve_with_options(kQuestion, query_vector_, context(), options_);
        const TwoHopResult two = run(c.embedder ? &fixture_embedder() : nullptr);
        EXPECT_EQ(two.hops, 1);
        EXPECT_TRUE(two.extra_queries.empty());
        EXPECT_EQ(two.trigger, std::nullopt);
        EXPECT_EQ(ids(two.result.hits), ids(first.hits));
        EXPECT_EQ(two.result.evidence, first.evidence);
        // Restored each time, so the changes of one case do not carry over into the next.
        config_ = saved;
    }
}

}  // namespace
}  // namespace lorvane::retrieval
