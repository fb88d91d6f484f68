/*
 * Follows recall from building the BM25 query, through searching a real index, to turning fused
 * candidates into full hits read from the store. Fused candidates carry only ids, ranks and
 * scores, so load_fused_hits adds the document and chunk fields that apply_hard_filter then
 * judges. The store tests write rows first and build the candidates by hand, which lets them name
 * chunks that are missing or archived.
 */
#include "retrieval/recall.hpp"

#include <gtest/gtest.h>

#include "retrieval/filters.hpp"
#include "retrieval/fusion.hpp"
#include "storage/store_fixture.hpp"

namespace lorvane::retrieval {
namespace {

TEST(Bm25Recall, QueryTextAndRequiredTerms) {
    QueryPlan plan;
    EXPECT_EQ(bm25_query_text("Q", plan), "Q");
    plan.require = {"A", "B"};
    // The question is not trimmed: its own trailing space stays, and each required term is
    // appended after another space.
    EXPECT_EQ(bm25_query_text("Q ", plan), "Q  A B");

    config_store::AppConfig config;
    config.bm25_title_boost = 3.0f;
    config.bm25_heading_boost = 1.25f;
    // Each row holds the configuration flag, whether the terms came from the request, and the
    // expected required terms. The terms are dropped only when both flags are false.
    const std::tuple<bool, bool, std::vector<std::string>> cases[] = {
        {true, false, {"A", "B"}},
        {false, false, {}},
        {false, true, {"A", "B"}},  // the request's own terms are always required
        {true, true, {"A", "B"}},
    };
    for (const auto& [exact, request_terms, want] : cases) {
        config.bm25_require_exact_terms = exact;
        const storage::bm25::Bm25QueryOptions options =
            bm25_recall_options(config, plan, request_terms);
        EXPECT_EQ(options.required_terms, want);
        // Both boosts are exactly representable as floats, so plain equality is enough.
        EXPECT_EQ(options.title_boost, 3.0f);
        EXPECT_EQ(options.heading_boost, 1.25f);
    }
}

TEST(Bm25Recall, SearchesTheIndexWithTheRecallSize) {
    // Declared before the index so that it is destroyed after it; the directory must outlive the
    // open index.
    lorvane::test::TempDir dir;
    auto index = storage::bm25::Bm25Index::open_or_create(dir / "tantivy");
    for (int i = 0; i < 5; ++i) {
        storage::bm25::write_bm25_documents(
            *index, {"c" + std::to_string(i), "向量 检索 笔记 " + std::to_string(i), "标题", ""});
    }
    // Shares no word with the query, so it gives the search a document that should not match.
    storage::bm25::write_bm25_documents(*index, {"other", "完全 无关", "", ""});
    // All writes are committed before the first search, which has to see the five matching
    // documents.
    storage::bm25::commit_bm25(*index);

    config_store::AppConfig config;
    // Smaller than the five matches, so the result size proves the limit is applied. With zero the
    // search returns nothing rather than everything.
    config.bm25_recall_k = 3;
    QueryPlan plan;
    EXPECT_EQ(bm25_recall(*index, "向量检索", plan, config, false).size(), 3u);
    config.bm25_recall_k = 0;
    EXPECT_TRUE(bm25_recall(*index, "向量检索", plan, config, false).empty());
    // Background merging may still use files in the temporary directory, so the test waits before
    // the directory is removed.
    storage::bm25::wait_bm25_merge(index);
}

class RowsToHits : public storage::test::StoreTest {};

TEST_F(RowsToHits, FusedOrderScoredFieldsAndMissingRows) {
    // The modification time, stage and expiry date are set to recognisable values, so a field that
    // is left out or swapped shows up below.
    storage::DocumentFields doc = document("notes/a.md", 5'000);
    doc.knowledge_stage = domain::KnowledgeStage::Opinion;
    doc.expire_at = "2030-01-01";
    storage::upsert_document(store_, doc);
    const auto first = chunk(doc.doc_id, 0, "first");
    const auto second = chunk(doc.doc_id, 1, "second");
    storage::insert_chunk(store_, first);
    storage::insert_chunk(store_, second);

    // The fields are chunk id, vector rank and distance, BM25 rank and score, then the fused
    // score. The second chunk is listed ahead of the first, so the hits must follow this order and
    // not the storage order. The id c_gone has no row and is skipped, leaving two hits from three
    // candidates.
    const std::vector<FusedCandidate> fused = {
        {second.chunk_id, 1, 0.25f, 2, 12.5f, 0.03},
        {"c_gone", 2, 0.5f, {}, {}, 0.02},
        {first.chunk_id, {}, {}, 1, 30.0f, 0.4 / 61.0},
    };
    const std::vector<RetrievalHit> hits = load_fused_hits(store_, fused);
    ASSERT_EQ(hits.size(), 2u);
    const RetrievalHit& a = hits[0];
    EXPECT_EQ(a.chunk_id, second.chunk_id);
    EXPECT_EQ(a.doc_id, doc.doc_id);
    EXPECT_EQ(a.source_title, doc.source_title);
    EXPECT_EQ(a.source_path, "notes/a.md");
    EXPECT_EQ(a.source_uri, doc.source_uri);
    EXPECT_EQ(a.source_type, "note");
    EXPECT_EQ(a.knowledge_stage, domain::KnowledgeStage::Opinion);
    EXPECT_EQ(a.doc_lifecycle, domain::Lifecycle::Active);
    EXPECT_EQ(a.importance, 3);
    EXPECT_EQ(a.expire_at, "2030-01-01");
    EXPECT_EQ(a.tags, doc.tags);
    EXPECT_EQ(a.doc_mtime_ms, 5'000);
    EXPECT_EQ(a.chunk_text, "second");
    EXPECT_EQ(a.heading_path, "# H");
    EXPECT_EQ(a.start_char, 100);
    EXPECT_EQ(a.end_char, 150);
    EXPECT_EQ(a.vector_rank, 1u);
    EXPECT_EQ(a.vector_distance, 0.25f);
    EXPECT_EQ(a.bm25_rank, 2u);
    EXPECT_EQ(a.bm25_score, 12.5f);
    EXPECT_EQ(a.rrf, 0.03);
    // The final score starts out equal to the fused one, with no name score yet; later steps
    // adjust it.
    EXPECT_EQ(a.score, 0.03);
    EXPECT_EQ(a.name_score, 0.0);

    const RetrievalHit& b = hits[1];  // found by BM25 alone
    // A retriever that did not find the chunk leaves its rank and distance empty, so zero cannot
    // be mistaken for a real value.
    EXPECT_FALSE(b.vector_rank);
    EXPECT_FALSE(b.vector_distance);
    EXPECT_EQ(b.score, 0.4 / 61.0);
    EXPECT_TRUE(load_fused_hits(store_, {}).empty());
}

TEST_F(RowsToHits, StoredWordsThatDoNotParseFallBack) {
    seed("notes/a.md", 1);
    // The stray capital and trailing space are deliberate: stage words are trimmed and case-folded
    // before they are matched.
    exec("UPDATE documents SET knowledge_stage = 'Opinion ', lifecycle = 'active'");
    // Rebuilds the seeded chunk from the same document, position and text to obtain the id of its
    // stored row.
    const std::string id = chunk(domain::doc_id_for("notes/a.md"), 0, "notes/a.md text 0").chunk_id;
    const std::vector<FusedCandidate> fused = {{id, 1, 0.1f, {}, {}, 0.01}};
    EXPECT_EQ(load_fused_hits(store_, fused).at(0).knowledge_stage,
              domain::KnowledgeStage::Opinion);

    // Each text includes its own SQL quotes. Empty or unknown stages fall back to Raw, while a
    // known word in capitals still parses.
    const std::tuple<std::string_view, domain::KnowledgeStage> stages[] = {
        {"''", domain::KnowledgeStage::Raw},
        {"'belief'", domain::KnowledgeStage::Raw},
        {"'DIGEST'", domain::KnowledgeStage::Digest}};
    for (const auto& [sql_text, want] : stages) {
        exec("UPDATE documents SET knowledge_stage = " + std::string(sql_text));
        EXPECT_EQ(load_fused_hits(store_, fused).at(0).knowledge_stage, want) << sql_text;
    }
    exec("UPDATE documents SET lifecycle = 'limbo'");
    // An unknown lifecycle reads as Active, so a bad stored word does not hide the document.
    EXPECT_EQ(load_fused_hits(store_, fused).at(0).doc_lifecycle, domain::Lifecycle::Active);
}

TEST_F(RowsToHits, ReplacedTextOfAnEditedNoteNeverPassesTheFilter) {
    storage::DocumentFields doc = document("notes/a.md");
    storage::upsert_document(store_, doc);
    const auto old_text = chunk(doc.doc_id, 0, "old wording");
    storage::insert_chunk(store_, old_text);
    const std::vector<storage::ChunkFields> edited = {chunk(doc.doc_id, 0, "new wording")};
    // The old chunk's row stays in the store and is marked archived instead of being deleted,
    // which is why it can still be loaded below.
    storage::replace_document_chunks(store_, doc.doc_id, edited, /*archive_old=*/true);

    // Both versions are still in the derived indexes until reindex.
    const std::vector<FusedCandidate> fused = {{old_text.chunk_id, 1, 0.1f, {}, {}, 0.02},
                                               {edited[0].chunk_id, 2, 0.2f, {}, {}, 0.01}};
    std::vector<RetrievalHit> hits = load_fused_hits(store_, fused);
    ASSERT_EQ(hits.size(), 2u);
    // The document itself stays active, so only the chunk's own lifecycle tells the old wording
    // from the new.
    EXPECT_EQ(hits[0].doc_lifecycle, domain::Lifecycle::Active);
    EXPECT_EQ(hits[0].chunk_lifecycle, domain::Lifecycle::Archived);

    // Even the All view drops archived chunks, so choosing a wider view does not bring the old
    // wording back.
    for (domain::RetrievalView view :
         {domain::RetrievalView::All, domain::RetrievalView::TimelineLib}) {
        QueryPlan plan;
        plan.view = view;
        const HardFilterOutcome out = apply_hard_filter(hits, plan, 0);
        ASSERT_EQ(out.kept.size(), 1u);
        EXPECT_EQ(out.kept[0].chunk_id, edited[0].chunk_id);
        // The drop is counted under lifecycle, which shows that this rule removed the chunk and
        // not some other filter.
        EXPECT_EQ(out.dropped.lifecycle, 1u);
    }
}

}  // namespace
}  // namespace lorvane::retrieval
