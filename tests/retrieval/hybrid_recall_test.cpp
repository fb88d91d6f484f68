/*
 * Runs the recall and ranking stages by hand over a small vault, with a real embedding model
 * instead of made-up vectors. The fixture writes each note to the database, the vector table and
 * the BM25 index under one chunk id, which lets fusion join the two recall lists and load the rows
 * afterwards. The test then goes through recall, fusion, row loading, name matching, filtering,
 * score adjustment and sorting, with each stage working on the result of the one before.
 */
#include <gtest/gtest.h>

#include "providers/embedding/onnx_embedder.hpp"
#include "retrieval/evidence.hpp"
#include "retrieval/filters.hpp"
#include "retrieval/fusion.hpp"
#include "retrieval/name_match.hpp"
#include "retrieval/ordering.hpp"
#include "retrieval/recall.hpp"
#include "retrieval/scoring.hpp"
#include "storage/store_fixture.hpp"
#include "support/fixture_models.hpp"

namespace lorvane::retrieval {
namespace {

// A small vault in all three stores, embedded with the fixture model.
class HybridRecall : public storage::test::StoreTest {
  protected:
    // Members are initialised in the order they are declared, and the vector table takes its width
    // from the embedder, so embedder_ must stay declared before vectors_.
    HybridRecall()
        : embedder_(providers::init_embedding_model(lorvane::test::fixture_models_dir(),
                                                    "bge-small-zh-v1.5")),
          vectors_(storage::connect_vector_store(dir_ / "lance", embedder_->dim())),
          bm25_(storage::bm25::Bm25Index::open_or_create(dir_ / "tantivy")) {
        add("notes/向量检索.md", "向量检索", "向量检索把文本变成向量，再按距离找出最近的笔记。");
        add("notes/红烧肉.md", "红烧肉", "红烧肉需要冰糖和酱油，小火慢炖一个小时。");
        add("travel/京都.md", "京都", "京都的寺庙在秋天满是红叶，适合慢慢散步。");
        // One commit after the last add covers all three notes, and it must come before the first
        // BM25 search.
        storage::bm25::commit_bm25(*bm25_);
    }
    // The body runs before the members and the base fixture are destroyed, so a merge still under
    // way finishes while the index exists.
    ~HybridRecall() override { storage::bm25::wait_bm25_merge(bm25_); }

    void add(std::string_view path, std::string title, std::string text) {
        storage::DocumentFields doc = document(path);
        doc.source_title = title;
        storage::upsert_document(store_, doc);
        const storage::ChunkFields c = chunk(doc.doc_id, 0, text);
        storage::insert_chunk(store_, c);
        const std::vector<std::string> ids = {c.chunk_id};
        storage::write_chunk_vectors(vectors_, ids, embedder_->embed(std::vector{text}));
        storage::bm25::write_bm25_documents(*bm25_, {c.chunk_id, text, title, ""});
    }

    std::unique_ptr<providers::OnnxEmbedder> embedder_;
    storage::VectorStore vectors_;
    std::shared_ptr<storage::bm25::Bm25Index> bm25_;
};

TEST_F(HybridRecall, BothListsFindTheNoteThatSharesTheWords) {
    const std::string question = "向量检索怎么按距离找笔记";
    const std::vector<float> query = embedder_->embed(std::vector{question}).at(0);
    config_store::AppConfig config;
    QueryPlan plan;
    const auto by_vector = vector_recall(vectors_, query, config);
    const auto by_bm25 = bm25_recall(*bm25_, question, plan, config, false);
    ASSERT_EQ(by_vector.size(), 3u);
    ASSERT_FALSE(by_bm25.empty());

    const auto fused =
        fuse_rrf(by_vector, by_bm25, config.vector_weight, config.bm25_weight, config.rrf_k);
    std::vector<RetrievalHit> hits = load_fused_hits(store_, fused);
    ASSERT_EQ(hits.size(), 3u);
    const std::vector<std::string> terms = query_terms(question);
    // All three notes are already in the list, so name matching may raise their scores but must
    // not add a second copy.
    merge_name_matches(hits, terms, question, find_named_notes(store_, terms));
    ASSERT_EQ(hits.size(), 3u);

    HardFilterOutcome filtered = apply_hard_filter(std::move(hits), plan, 10'000);
    adjust_scores(filtered.kept, config, 10'000);
    // Sorting reads the adjusted scores, so it has to come after adjust_scores.
    sort_hits(filtered.kept);
    const RetrievalHit& top = filtered.kept.at(0);
    EXPECT_EQ(top.source_path, "notes/向量检索.md");
    EXPECT_EQ(top.vector_rank, 1u);
    EXPECT_EQ(top.bm25_rank, 1u);
    EXPECT_LT(*top.vector_distance, *filtered.kept.at(1).vector_distance);
}

}  // namespace
}  // namespace lorvane::retrieval
