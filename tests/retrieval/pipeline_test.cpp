/*
 * Runs the whole retrieval pipeline over small indexed vaults and checks what each stage counts,
 * drops and returns. A run merges the request into the query plan, recalls and fuses, filters,
 * applies the relevance floor, limits chunks per document, expands short notes and packs the
 * context. retrieve_with_options adds a second run on the question's keyword form when the first
 * finds no evidence. That second run may take lookups kept from the first, but only where their
 * inputs are equal, which the Retry tests prove by altering the kept values.
 */
#include "retrieval/pipeline.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "indexed_fixture.hpp"
#include "retrieval/rephrase.hpp"

namespace lorvane::retrieval {
namespace {

using Vec = std::vector<float>;

// The query equals kNear, so their distance is 0, while kFar is at a squared distance of 2.
const Vec kQuery = {1, 0, 0, 0};
const Vec kNear = {1, 0, 0, 0};
const Vec kFar = {0, 1, 0, 0};

std::vector<std::string> ids(const std::vector<RetrievalHit>& hits) {
    std::vector<std::string> out;
    for (const RetrievalHit& hit : hits)
        out.push_back(hit.chunk_id);
    return out;
}

TEST(MergeRequestIntoPlan, TrimmedUniqueAppendsAndReplacements) {
    QueryPlan plan;
    plan.tags = {"rag"};
    plan.require = {"BM25"};
    plan.time_range = TimeRange{1, 2};
    RetrievalOptions options;
    // Entries are trimmed, blank ones dropped, and those already in the plan skipped, so rag is
    // not added twice. The comparison is case-sensitive: Agent and agent both stay.
    options.tags = {" rag ", "", "  ", "Agent", "Agent", "agent"};
    options.require = {"BM25", " FTS5 "};
    options.scope = {"notes/"};
    merge_request_into_plan(plan, options);
    EXPECT_EQ(plan.tags, (std::vector<std::string>{"rag", "Agent", "agent"}));
    EXPECT_EQ(plan.require, (std::vector<std::string>{"BM25", "FTS5"}));
    EXPECT_EQ(plan.time_range, (TimeRange{1, 2}));  // kept without a request range
    EXPECT_EQ(plan.scope, options.scope);

    // Unlike tags and required words, which are appended, a time range in the request replaces the
    // one in the plan.
    options.time_range = TimeRange{5, 6};
    merge_request_into_plan(plan, options);
    EXPECT_EQ(plan.time_range, (TimeRange{5, 6}));
}

class Pipeline : public test::IndexedStores {};

TEST_F(Pipeline, ModesChooseTheRecallLists) {
    add_note(document("a.md"), {{"alpha notes", kNear}});
    commit();
    // Each pair holds the expected sizes of the vector list and the BM25 list. The one chunk is in
    // either list, so fusion gives a single candidate in all three modes.
    const std::pair<RecallMode, std::pair<std::size_t, std::size_t>> cases[] = {
        {RecallMode::Hybrid, {1, 1}},
        {RecallMode::Semantic, {1, 0}},
        {RecallMode::Keyword, {0, 1}},
    };
    for (const auto& [mode, counts] : cases) {
        SCOPED_TRACE(word(mode));
        RetrievalOptions options;
        options.mode = mode;
        const RetrievalResult r = run_retrieval_pipeline("alpha", kQuery, context(), options);
        EXPECT_EQ(r.vector_count, counts.first);
        EXPECT_EQ(r.bm25_count, counts.second);
        EXPECT_EQ(r.fused_count, 1u);
    }
}

TEST_F(Pipeline, NothingRecalledEndsAfterFusion) {
    // Commits an index without notes, so both recall lists come back empty.
    commit();
    const RetrievalResult r = run_retrieval_pipeline("alpha", kQuery, context(), {});
    EXPECT_EQ(r.fused_count, 0u);
    EXPECT_EQ(r.evidence, EvidenceStrength::NoEvidence);
    EXPECT_TRUE(r.hits.empty());
    EXPECT_TRUE(r.prefloor_hits.empty());
    EXPECT_EQ(r.context, "");
    // The plan is filled in even when nothing was recalled, so callers can still read what was
    // searched for.
    EXPECT_EQ(r.plan.query, "alpha");
}

TEST_F(Pipeline, StagesInOrderWithTheirCounters) {
    // Squared distances to the query are 0, about 0.02 and 0.08, so the three chunks rank in this
    // order and all lie close to it.
    const auto a = add_note(document("a.md"), {{"alpha one", kNear},
                                               {"alpha two", {0.99f, 0.141f, 0, 0}},
                                               {"alpha three", {0.96f, 0.28f, 0, 0}}});
    add_note(document("b.md"), {{"unrelated words", kFar}});
    add_note(document("c.md"), {{"alpha archived", kNear}});
    // Archiving changes the database only. The chunk is still recalled by both lists, which is why
    // the counts below are 5 and 4, and the filter has to drop it.
    storage::archive_document(store_, domain::doc_id_for("c.md"));
    commit();
    // Three chunks of a.md pass the relevance floor, so a cap of two makes the diversity stage
    // drop one.
    config_.max_chunks_per_doc = 2;

    RetrievalOptions options;
    options.allow_retry = true;
    const RetrievalResult r = retrieve_with_options("alpha", kQuery, context(), options);
    EXPECT_EQ(r.vector_count, 5u);
    EXPECT_EQ(r.bm25_count, 4u);
    EXPECT_EQ(r.fused_count, 5u);
    EXPECT_EQ(r.after_filter, 4u);
    EXPECT_EQ(r.dropped_by_filter, 1u);  // the archived note
    EXPECT_EQ(r.prefloor_hits.size(), 4u);
    EXPECT_EQ(r.dropped_by_relevance, 1u);  // far and no keyword
    EXPECT_EQ(r.evidence, EvidenceStrength::Found);
    EXPECT_EQ(r.dropped_by_diversity, 1u);
    EXPECT_EQ(r.final_count, 2u);
    // The short note comes back whole: its third chunk, cut by the cap, follows its first.
    EXPECT_EQ(r.expanded, 1u);
    // The chunk brought back stands right after the best hit, ahead of the second, and the source
    // numbers follow this final order.
    EXPECT_EQ(ids(r.hits), (std::vector{a[0].chunk_id, a[2].chunk_id, a[1].chunk_id}));
    ASSERT_EQ(r.sources.size(), 3u);
    EXPECT_EQ(r.sources[2].source_id, "S3");
    EXPECT_EQ(r.sources[1].chunk_id, a[2].chunk_id);
    EXPECT_TRUE(r.context.starts_with("[S1]\n标题：a\n"));
    // A retry was allowed, but the first run found evidence, so none took place.
    EXPECT_EQ(r.retry_query_used, std::nullopt);

    // k cuts the diversified list.
    options.k = 1;
    const RetrievalResult one = retrieve_with_options("alpha", kQuery, context(), options);
    EXPECT_EQ(one.final_count, 1u);
    // A cut to nothing leaves nothing to cite: no evidence, however strong the hits were.
    options.k = 0;
    const RetrievalResult none = retrieve_with_options("alpha", kQuery, context(), options);
    EXPECT_EQ(none.final_count, 0u);
    EXPECT_EQ(none.evidence, EvidenceStrength::NoEvidence);
}

class Retry : public test::IndexedStores {
  protected:
    void SetUp() override {
        storage::DocumentFields doc = document("notes/量子纠缠实验.md");
        // The text shares no words with the question and its vector is far from the query, so
        // evidence can come only from the note's name.
        add_note(doc, {{"贝尔不等式的验证记录", kFar}});
        commit();
    }
    // Its name terms are 请问 量子 纠缠 实验 什么: three of five name the note, too few;
    // its keyword form 量子 纠缠 实验 spells it.
    static constexpr std::string_view kQuestion = "请问量子纠缠实验是什么";
};

TEST_F(Retry, KeywordFormTurnsNoEvidenceIntoFound) {
    RetrievalOptions options;
    options.allow_retry = true;
    // A single run never retries, even with the option set; the second attempt belongs to
    // retrieve_with_options.
    const RetrievalResult first = run_retrieval_pipeline(kQuestion, kQuery, context(), options);
    EXPECT_EQ(first.evidence, EvidenceStrength::NoEvidence);

    const RetrievalResult r = retrieve_with_options(kQuestion, kQuery, context(), options);
    EXPECT_EQ(r.evidence, EvidenceStrength::Found);
    EXPECT_EQ(r.retry_query_used, "量子 纠缠 实验");
    EXPECT_EQ(r.plan.query, kQuestion);  // the first run's plan
    ASSERT_EQ(r.hits.size(), 1u);
    // Without its spaces the keyword form has six characters, enough for the whole-question rule,
    // and the note's name contains them in a row.
    EXPECT_EQ(r.hits[0].name_score, 1.0);  // the keyword form spells the title
}

// The retry's result is what a run of its own would give, though it repeats no lookup
// whose inputs match the first run's.
TEST_F(Retry, TakesTheFirstRunsLookupsAndGivesAFreshRunsResult) {
    RetrievalOptions options;
    options.allow_retry = true;
    const RetrievalResult r = retrieve_with_options(kQuestion, kQuery, context(), options);
    // This run starts without kept lookups, so it shows what the stores themselves give for the
    // keyword form.
    RetrievalResult fresh = run_retrieval_pipeline(*retry_query(kQuestion), kQuery, context(), {});
    EXPECT_EQ(r.retry_query_used, retry_query(kQuestion));
    EXPECT_EQ(counts_of(r), counts_of(fresh));
    EXPECT_EQ(ids(r.hits), ids(fresh.hits));
    EXPECT_EQ(ids(r.prefloor_hits), ids(fresh.prefloor_hits));
    EXPECT_EQ(r.context, fresh.context);
    EXPECT_EQ(r.evidence, fresh.evidence);
}

TEST_F(Retry, KeptLookupStandsInOnlyForEqualInputs) {
    // A second note, close to the query and sharing a word with it, gives both recall lists
    // something to return besides the first note.
    const auto other = add_note(document("notes/其他.md"), {{"量子 计算 笔记", kNear}});
    commit();
    const std::string retry = *retry_query(kQuestion);
    const RetrievalOptions options;
    // Searches the hits from before the relevance floor, so a chunk that the floor drops can still
    // be inspected. A missing chunk fails the test and returns a default hit, so the test goes on
    // without a bad access.
    const auto hit_of = [](const RetrievalResult& r, const std::string& chunk_id) {
        for (const RetrievalHit& hit : r.prefloor_hits) {
            if (hit.chunk_id == chunk_id)
                return hit;
        }
        ADD_FAILURE() << chunk_id << " not among the hits";
        return RetrievalHit{};
    };

    // Filled by the run below and handed to later ones, each of which reads it and may replace its
    // entries.
    RunLookups lookups;
    const RetrievalResult first =
        run_retrieval_pipeline(retry, kQuery, context(), options, lookups);
    ASSERT_TRUE(lookups.vector_hits && lookups.bm25_hits && lookups.fused_hits &&
                lookups.named_notes);
    EXPECT_EQ(first.vector_count, 2u);
    EXPECT_EQ(first.bm25_count, 2u);
    // The best name score among the hits tells whether named notes were merged: 1.0 when the first
    // note is matched, 0 when the emptied list is used.
    const auto most_named = [](const RetrievalResult& r) {
        double best = 0.0;
        for (const RetrievalHit& hit : r.prefloor_hits)
            best = std::max(best, hit.name_score);
        return best;
    };
    EXPECT_EQ(most_named(first), 1.0);  // the keyword form names the first note

    // Kept lists that the stores would not give show which lookups the next run took.
    lookups.vector_hits->value = {{other[0].chunk_id, 0.25f}};
    lookups.bm25_hits->value.resize(1);
    lookups.bm25_hits->value[0] = {other[0].chunk_id, 99.0f};
    lookups.named_notes->value.clear();
    // Question and vector are unchanged, so the altered lists are taken. They fuse to something
    // new, so the rows kept for the earlier fused list no longer fit and are loaded again.
    const RetrievalResult same = run_retrieval_pipeline(retry, kQuery, context(), options, lookups);
    EXPECT_EQ(same.vector_count, 1u);
    EXPECT_EQ(same.bm25_count, 1u);
    EXPECT_EQ(hit_of(same, other[0].chunk_id).bm25_score, 99.0f);
    EXPECT_EQ(hit_of(same, other[0].chunk_id).vector_distance, 0.25f);
    EXPECT_EQ(most_named(same), 0.0);

    // Another vector, other words, other name terms: every lookup runs again.
    lookups.vector_hits->value.clear();
    const Vec far_query = kFar;
    const RetrievalResult other_inputs =
        run_retrieval_pipeline("量子 笔记 实验 纠缠", far_query, context(), options, lookups);
    EXPECT_EQ(other_inputs.vector_count, 2u);
    EXPECT_EQ(other_inputs.bm25_count, 2u);
    EXPECT_NE(hit_of(other_inputs, other[0].chunk_id).bm25_score, 99.0f);
    EXPECT_NE(hit_of(other_inputs, other[0].chunk_id).vector_distance, 0.25f);

    // The fused list and the name terms alone decide the rows and the named notes.
    lookups.fused_hits->value.clear();
    lookups.named_notes->value.clear();
    const RetrievalResult no_rows =
        run_retrieval_pipeline("量子 笔记 实验 纠缠", far_query, context(), options, lookups);
    EXPECT_TRUE(no_rows.prefloor_hits.empty());
}

TEST_F(Retry, OnlyWhenEveryConditionHolds) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because none of the lambdas captures anything.
        void (*change)(RetrievalOptions&, config_store::AppConfig&);
    };
    const Case cases[] = {
        {"retry not allowed",
         [](RetrievalOptions& o, config_store::AppConfig&) { o.allow_retry = false; }},
        {"auto retry off",
         [](RetrievalOptions&, config_store::AppConfig& c) { c.auto_retry_enabled = false; }},
        {"keyword mode",
         [](RetrievalOptions& o, config_store::AppConfig&) { o.mode = RecallMode::Keyword; }},
        {"time range",
         [](RetrievalOptions& o, config_store::AppConfig&) {
             o.time_range = TimeRange{0, 1};
         }},
        {"tags", [](RetrievalOptions& o, config_store::AppConfig&) { o.tags = {"物理"}; }},
        // The second run finds nothing either: the first result stands.
        {"second run empty",
         [](RetrievalOptions&, config_store::AppConfig& c) { c.name_match_enabled = false; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RetrievalOptions options;
        options.allow_retry = true;
        // Reset for each case, so a setting changed by one row can't be the reason that the next
        // one passes.
        config_ = config_store::AppConfig{};
        c.change(options, config_);
        const RetrievalResult r = retrieve_with_options(kQuestion, kQuery, context(), options);
        EXPECT_EQ(r.evidence, EvidenceStrength::NoEvidence);
        // Stays empty when no retry ran and also when one ran without finding evidence, so it
        // names a query only if the returned result came from it.
        EXPECT_EQ(r.retry_query_used, std::nullopt);
    }
    // An opinion-only question keeps its own answer too.
    RetrievalOptions options;
    options.allow_retry = true;
    const RetrievalResult r =
        retrieve_with_options("我对量子纠缠实验的看法是什么", kQuery, context(), options);
    // No option asks for this scope; the plan takes it from the wording of the question.
    EXPECT_EQ(r.plan.stage_scope, StageScope::OpinionOnly);
    EXPECT_EQ(r.retry_query_used, std::nullopt);
}

}  // namespace
}  // namespace lorvane::retrieval
