/*
 * Tests how pending chunks become embedding input and how they are embedded and written to the
 * vector store, the BM25 index and the chunk table. The fixture ingests generated notes, runs the
 * indexer and collects its progress events, whose messages reveal how the work was batched.
 * Failures are provoked through a wrapper around the real model, through replaced store handles
 * and through SQL triggers, to tell apart errors that spoil a batch, errors that are only reported
 * and errors that end the run. Tests that index repeatedly first reset the chunks to pending.
 */
#include "ingestion/indexer/indexer.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "domain/error.hpp"
#include "domain/hash.hpp"
#include "domain/utf8.hpp"
#include "ingestion/cjk_text.hpp"
#include "ingestion/indexer/embedding_input.hpp"
#include "ingestion/ingest_fixture.hpp"
#include "providers/embedding/onnx_embedder.hpp"
#include "storage/sqlite/chunks.hpp"
#include "storage/sqlite/documents.hpp"
#include "support/fixture_models.hpp"

namespace lorvane::ingestion::test {
namespace {

// Sets just the three fields the embedding input is built from and leaves the rest at their
// defaults.
storage::ChunkHit hit(std::string title, std::optional<std::string> heading, std::string text) {
    storage::ChunkHit h;
    h.source_title = std::move(title);
    h.chunk.heading_path = std::move(heading);
    h.chunk.chunk_text = std::move(text);
    return h;
}

TEST(EmbeddingInput, PrefixAndBudget) {
    struct Case {
        const char* name;
        storage::ChunkHit hit;
        EmbedSettings settings;
        std::string input;
    };
    const EmbedSettings defaults;
    // The four numbers in a settings row are the title characters, heading characters, heading
    // levels and token budget. One token of the budget is not available to the text: 512 lets 511
    // ideographs through, 5 is used up by a prefix of 4, and 1 leaves nothing. A heading is cut
    // from the left, so the last 5 characters of "Alpha > Beta" are " Beta", which is trimmed to
    // "Beta".
    const Case cases[] = {
        {"title, heading and text", hit("  Plan ", "A > B > C", "  body  "), defaults,
         "Plan | B > C\nbody"},
        {"long title cut with an ellipsis", hit(cjk(130), std::nullopt, "x"), defaults,
         cjk(120) + "\u2026\nx"},
        {"no title part at 0 characters", hit("Plan", "A", "x"), {0, 80, 2, 512}, "A\nx"},
        {"levels 0 act as 1", hit("", " A >B> C ", "x"), {120, 80, 0, 512}, "C\nx"},
        {"heading cut from its end", hit("", "Alpha > Beta", "x"), {120, 5, 2, 512}, "Beta\nx"},
        {"heading of only separators", hit("T", " > >  ", "x"), defaults, "T\nx"},
        {"no heading at 0 characters", hit("T", "A > B", "x"), {120, 0, 2, 512}, "T\nx"},
        {"prefix reaching the budget stands alone",
         hit(cjk(4), std::nullopt, "text"),
         {120, 80, 2, 5},
         cjk(4)},
        {"empty prefix and budget 1", hit(" ", std::nullopt, "text"), {120, 80, 2, 1}, ""},
        {"text cut to the budget", hit("", std::nullopt, cjk(600)), defaults, cjk(511)},
        {"text alone", hit("", std::nullopt, " text "), defaults, "text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(build_embedding_input(c.hit, c.settings), c.input);
    }
}

// Delegates to the real model but fails the calls it is told to fail.
class FlakyEmbedder final : public providers::EmbeddingProvider {
  public:
    explicit FlakyEmbedder(std::shared_ptr<const providers::EmbeddingProvider> model)
        : model_(std::move(model)) {}
    const std::string& model_name() const override { return model_->model_name(); }
    std::size_t dim() const override { return model_->dim(); }
    // The flag is read on each call, so a test can switch to failing between two runs without
    // rebuilding the fixture.
    std::vector<providers::Embedding> embed(std::span<const std::string> texts) const override {
        if (failing_) {
            throw domain::AppError::provider("model exploded");
        }
        return model_->embed(texts);
    }
    // Nothing sets this back to false within a test, so a case that turns it on has to come last
    // in its table.
    bool failing_ = false;

  private:
    std::shared_ptr<const providers::EmbeddingProvider> model_;
};

// Opens the model on first use and shares it among the tests of this process, since the static
// local is initialised only once. Sharing works because the indexer tests never alter the model
// itself; failures are added by the wrapper that each fixture owns.
std::shared_ptr<const providers::EmbeddingProvider> fixture_embedder() {
    static std::shared_ptr<const providers::EmbeddingProvider> embedder = [] {
        config_store::AppConfig config = config_store::default_config();
        config.fastembed_cache_dir = lorvane::test::fixture_models_dir();
        return std::shared_ptr<const providers::EmbeddingProvider>(
            providers::open_embedder(config));
    }();
    return embedder;
}

// Gives each test its own stores under dir_. The handles are plain members, so a test can swap in
// a store that refuses writes and later put a working one back.
class IndexerTest : public IngestTest {
  protected:
    IndexerTest()
        : vectors_(storage::connect_vector_store(dir_ / "data" / "lance", 512)),
          bm25_(storage::bm25::Bm25Index::open_or_create(dir_ / "data" / "tantivy")),
          embedder_(fixture_embedder()) {}
    // Hands over the index before the members and the base class are torn down.
    ~IndexerTest() override { storage::bm25::wait_bm25_merge(std::move(bm25_)); }

    // `notes` notes of `chunks_each` chunks (paragraphs of 15 ideographs), ingested.
    void ingest_notes(int notes, int chunks_each) {
        for (int n = 0; n < notes; ++n) {
            std::string body = "# 笔记" + std::to_string(n);
            for (int c = 0; c < chunks_each; ++c) {
                // The trailing number keeps the paragraphs of a note different from one another,
                // as cjk(14) returns the same text each time.
                body += "\n\n" + cjk(14) + std::to_string(c);
            }
            write_note("n" + std::to_string(n) + ".md", body);
        }
        ingest();
    }

    // Appends to events_ without clearing it, so a test that looks at a second run must clear the
    // list first.
    IndexStats index(IndexOptions options = {}) {
        return index_pending_chunks({store_, embedder_, vectors_, *bm25_}, config_, options,
                                    [&](const ProgressEvent& e) { events_.push_back(e); });
    }

    // Also checks the stage of each event, so a test that compares messages covers that too.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const ProgressEvent& e : events_) {
            EXPECT_EQ(e.stage, ProgressStage::Index);
            out.push_back(e.message);
        }
        return out;
    }

    // Counts active chunks only; archived ones keep their status but would distort the totals.
    std::int64_t with_status(std::string_view status) {
        return count("SELECT COUNT(*) FROM chunks WHERE index_status = ? AND lifecycle = 'active'",
                     status);
    }

    storage::VectorStore vectors_;
    std::shared_ptr<storage::bm25::Bm25Index> bm25_;
    FlakyEmbedder embedder_;
    std::vector<ProgressEvent> events_;
};

TEST_F(IndexerTest, WritesEveryStoreAndMarksTheChunksIndexed) {
    ingest_notes(2, 2);  // 2 chunks each: the heading joins the first paragraph
    // A batch size of 3 splits the four chunks into 3 + 1, which gives two progress messages.
    const IndexStats stats = index({.limit = std::nullopt, .batch_size = 3});
    EXPECT_EQ(stats.indexed, 4u);
    EXPECT_EQ(stats.embedded, 4u);
    EXPECT_EQ(stats.failed, 0u);
    EXPECT_EQ(stats.vector_rows, 4u);
    EXPECT_EQ(stats.bm25_docs, 4u);
    EXPECT_TRUE(stats.errors.empty());
    EXPECT_EQ(stats.vector_index,
              "skipped (4 rows < threshold 65536 (IVF_PQ needs >= 256); using flat scan)");
    EXPECT_EQ(messages(),
              (std::vector<std::string>{"4 chunk(s) pending", "indexed 3 / 4", "indexed 4 / 4",
                                        "checking whether a vector ANN index is needed"}));
    // Event 0 is the pending message, so event 1 belongs to the first batch.
    EXPECT_EQ(events_[1].current, 3u);
    EXPECT_EQ(events_[1].total, 4u);
    EXPECT_EQ(with_status("indexed"), 4);
    // 512 dimensions at 4 bytes each make 2048 bytes.
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE length(embedding) = 2048"), 4);

    // The stores answer for the chunks: the BM25 title field, and each stored vector
    // finding its own chunk first.
    const auto hits = storage::bm25::bm25_search_default(*bm25_, "笔记1", 4);
    // Stops here if the search found nothing, because the next line reads the first hit.
    ASSERT_FALSE(hits.empty());
    auto first = storage::load_chunk_hit(store_, hits[0].chunk_id);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->source_path, "n1.md");
    ASSERT_TRUE(first->embedding);
    // Searching with a chunk's own stored vector must return that chunk, which ties the copy in
    // the database to the row in the vector store.
    EXPECT_EQ(storage::vector_search(vectors_, *first->embedding, 1).at(0).chunk_id,
              first->chunk.chunk_id);

    // Indexing again finds nothing; rewritten chunks replace their vector rows.
    events_.clear();
    EXPECT_EQ(index().indexed, 0u);
    EXPECT_EQ(events_.front().message, "0 chunk(s) pending");
    storage::reset_chunks_to_pending(store_);
    // Still 4 and not 8: writing a chunk again replaces its row instead of adding a second one.
    EXPECT_EQ(index().vector_rows, 4u);
}

// The limit is applied before batching, so 5 chunks in batches of 3 run as 3 + 2, and the total in
// the messages is the limited one. A limit of 0 finds nothing to do, whereas a batch size of 0
// still reports 7 pending chunks but processes none.
TEST_F(IndexerTest, LimitAndBatchSizeDecideTheBatches) {
    ingest_notes(1, 7);  // 7 chunks
    struct Case {
        std::optional<std::uint64_t> limit;
        std::uint64_t batch_size;
        std::vector<std::string> messages;
    };
    const Case cases[] = {
        {std::nullopt,
         3,
         {"7 chunk(s) pending", "indexed 3 / 7", "indexed 6 / 7", "indexed 7 / 7"}},
        {5, 3, {"5 chunk(s) pending", "indexed 3 / 5", "indexed 5 / 5"}},
        {0, 3, {"0 chunk(s) pending"}},
        {std::nullopt, 0, {"7 chunk(s) pending"}},
    };
    for (const Case& c : cases) {
        // The 99 only labels a case without a limit in the failure output.
        SCOPED_TRACE(testing::Message() << c.limit.value_or(99) << "/" << c.batch_size);
        storage::reset_chunks_to_pending(store_);
        events_.clear();
        const IndexStats stats =
            index({.limit = c.limit, .batch_size = c.batch_size, .build_ann_index = false});
        EXPECT_EQ(messages(), c.messages);
        // With the ANN step switched off there is no outcome to report, and its progress message
        // is absent from the expected lists as well.
        EXPECT_FALSE(stats.vector_index);
        EXPECT_EQ(stats.vector_rows, 7u);  // every row was written once by an earlier case
    }
}

// The pending count is taken without regard to exclusion, so the announced total can be higher
// than what is processed: 2 announced, 1 indexed. The chunk left out is not a failure.
TEST_F(IndexerTest, PendingChunksOfExcludedDocumentsAreCountedButNotFetched) {
    ingest_notes(2, 1);
    const std::string doc_id = domain::doc_id_for("n0.md");
    storage::set_document_excluded_reason(store_, doc_id, "archived");
    const IndexStats stats = index();
    EXPECT_EQ(messages().front(), "2 chunk(s) pending");
    EXPECT_EQ(stats.indexed, 1u);
    EXPECT_EQ(stats.failed, 0u);
}

// A failed store write costs its own batch and the next batch is still tried, so 4 chunks in
// batches of 2 give 2 errors and 4 failed chunks. A failed embedding stops the batches after the
// first: 1 error, 2 failed chunks and 4 - 2 = 2 still pending.
TEST_F(IndexerTest, FailedBatchesAreMarkedAndTheRunGoesOn) {
    ingest_notes(1, 4);
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string error_prefix;
        std::uint64_t errors;  // one per batch of 2
    };
    const Case cases[] = {
        {"vector write",
         [this] { vectors_ = storage::connect_vector_store(dir_ / "data" / "narrow", 384); },
         "vector write failed: Invalid data: vector 0 has dimension 512 but 384 was expected", 2},
        {"BM25 write",
         [this] {
             // The writable handle is given up before the same directory is opened read-only; the
             // new handle can be read but makes the BM25 write fail.
             storage::bm25::wait_bm25_merge(std::move(bm25_));
             bm25_ = storage::bm25::Bm25Index::open_read_only(dir_ / "data" / "tantivy");
         },
         "BM25 write failed: Index error: ", 2},
        {"embedding", [this] { embedder_.failing_ = true; },
         "embedding failed: Provider error: model exploded", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case left chunks marked as errors, and they have to be pending again to be
        // picked up.
        storage::reset_chunks_to_pending(store_);
        c.arrange();
        const IndexStats stats = index({.limit = std::nullopt, .batch_size = 2});
        // Must hold before errors[0] is read below.
        ASSERT_EQ(stats.errors.size(), c.errors);
        EXPECT_TRUE(stats.errors[0].starts_with(c.error_prefix)) << stats.errors[0];
        EXPECT_EQ(stats.indexed, 0u);
        EXPECT_EQ(stats.failed, 2 * c.errors);
        EXPECT_EQ(with_status("error"), static_cast<std::int64_t>(2 * c.errors));
        EXPECT_EQ(with_status("pending"), static_cast<std::int64_t>(4 - 2 * c.errors));
        // The chunk row stores the full message, prefix included, just as the statistics report
        // it.
        EXPECT_EQ(column("SELECT index_error AS v FROM chunks WHERE index_status = 'error' "
                         "LIMIT 1"),
                  std::vector<std::string>{stats.errors[0]});
        EXPECT_TRUE(stats.vector_index);  // the store sizes and the ANN step still ran

        // Puts working stores back so that the next case fails only for its own reason. The
        // embedder is not restored, which is harmless because its case is the last one.
        vectors_ = storage::connect_vector_store(dir_ / "data" / "lance", 512);
        storage::bm25::wait_bm25_merge(std::move(bm25_));
        bm25_ = storage::bm25::Bm25Index::open_or_create(dir_ / "data" / "tantivy");
    }
}

TEST_F(IndexerTest, UnwrittenChunkEmbeddingsDoNotFailTheBatch) {
    ingest_notes(1, 2);
    // The trigger fires only when the embedding column is updated, so marking the chunks as
    // indexed still goes through.
    exec(
        "CREATE TRIGGER no_embeddings BEFORE UPDATE OF embedding ON chunks "
        "BEGIN SELECT RAISE(ABORT, 'disk on fire'); END");
    const IndexStats stats = index();
    ASSERT_EQ(stats.errors.size(), 1u);
    EXPECT_TRUE(stats.errors[0].starts_with(
        "chunk vectors were not written (retrieval still works; adjacent expansion degrades): "
        "Storage error: "))
        << stats.errors[0];
    // Both search stores were written, so the chunks count as indexed even though their embedding
    // column stays empty. The problem shows up only as an entry in errors.
    EXPECT_EQ(stats.indexed, 2u);
    EXPECT_EQ(stats.bm25_docs, 2u);
    EXPECT_EQ(with_status("indexed"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE embedding IS NOT NULL"), 0);
}

// When the status itself cannot be saved, the indexer has no way to record an outcome per chunk,
// so the error leaves the call instead of being collected in the statistics.
TEST_F(IndexerTest, StoreFailuresEndTheRun) {
    ingest_notes(1, 2);
    // Blocks any change of index_status, which covers marking a chunk as failed as well as marking
    // it indexed.
    exec(
        "CREATE TRIGGER no_marks BEFORE UPDATE OF index_status ON chunks "
        "BEGIN SELECT RAISE(ABORT, 'disk on fire'); END");
    try {
        index();
        // Reached only if no exception came; without it a run that swallowed the error would get
        // past the try block.
        FAIL() << "expected an error";
    } catch (const domain::AppError& e) {
        EXPECT_EQ(e.kind(), domain::ErrorKind::Storage);
    }
    // The chunks keep their old status, so a later run would find them pending again.
    EXPECT_EQ(with_status("pending"), 2);
}

}  // namespace
}  // namespace lorvane::ingestion::test
