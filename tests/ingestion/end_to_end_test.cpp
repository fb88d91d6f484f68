/*
 * Drives a small vault through ingestion and indexing and checks what ends up in the database, the
 * vector store and the BM25 index. The fixture constructor lays out the notes, sets the
 * configuration and then opens the embedding model; its helpers run the indexer and read back the
 * active chunks. The single test is one long sequence: first run, unchanged run, edited note,
 * deleted note. Each stage compares itself with ids and counts saved from an earlier one, so the
 * stages cannot be reordered.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "domain/hash.hpp"
#include "domain/utf8.hpp"
#include "ingestion/indexer/indexer.hpp"
#include "ingestion/ingest_fixture.hpp"
#include "providers/embedding/onnx_embedder.hpp"
#include "storage/sqlite/documents.hpp"
#include "support/fixture_models.hpp"

namespace lorvane::ingestion::test {
namespace {

namespace fs = std::filesystem;

// One active chunk joined with its document's path. The offsets are positions in the whole note
// file, not in the body after the front matter.
struct StoredChunk {
    std::string chunk_id;
    std::string source_path;
    std::string text;
    std::int64_t start = 0;
    std::int64_t end = 0;
};

// The fixture vault, plus the files whose exact bytes matter, ingested and indexed with
// the fixture embedding model into all three stores.
class EndToEndTest : public IngestTest {
  protected:
    // The copy comes first and the extra notes are written into the copied tree. The settings must
    // be in place before open_embedder reads config_, which is why embedder_ is assigned here
    // while the other stores have member initializers.
    EndToEndTest() {
        fs::copy(fs::path(LORVANE_FIXTURES_DIR) / "vault-ingest", vault(),
                 fs::copy_options::recursive);
        write_note(
            "bom.md",
            "\xEF\xBB\xBF---\ntags: [bom]\n---\n# 带 BOM 的笔记\n\n正文第一段，讲述字节顺序标记。"
            "\n\n正文第二段 with English words.");
        write_note("crlf/windows.md",
                   "---\r\nstage: digest\r\n---\r\n# CRLF note\r\n\r\nLine one of the note.\r\n"
                   "Line two of the note, which is longer than the first one.\r\n");
        write_note("deep/a/b/c/nested.md", "# Nested\n\nFour folders down. 🌊 波浪。");
        // The byte E9 opens a three-byte sequence in UTF-8, but a space follows it, so decoding
        // fails and this note yields the one expected error.
        write_note("bad/latin1.md", "caf\xE9 au lait\n");
        write_note(".obsidian/workspace.md", "# hidden folder");
        write_note("deep/.hidden.md", "# hidden file");
        config_.chunk_overlap_tokens = 5;
        config_.chunk_min_tokens = 8;
        config_.fastembed_cache_dir = lorvane::test::fixture_models_dir();
        embedder_ = providers::open_embedder(config_);
    }
    // The body of a destructor runs before the members and the base class are destroyed, so the
    // index is handed over while the rest of the fixture still exists.
    ~EndToEndTest() override { storage::bm25::wait_bm25_merge(std::move(bm25_)); }

    IndexStats index() {
        return index_pending_chunks({store_, *embedder_, vectors_, *bm25_}, config_, {});
    }

    // Archived chunks stay in the table, so the lifecycle filter is what makes a deleted note come
    // back empty. The ordering matters too: ids_of keeps it, and the test relies on front and back
    // being a note's first and last chunk.
    std::vector<StoredChunk> active_chunks() {
        auto connection = store_.acquire();
        return storage::sqlite::query_all(
            *connection,
            "SELECT c.chunk_id, d.source_path, c.chunk_text, c.start_char, c.end_char "
            "FROM chunks c JOIN documents d ON d.doc_id = c.doc_id "
            "WHERE c.lifecycle = 'active' ORDER BY d.source_path, c.chunk_index",
            [](const storage::sqlite::Row& r) {
                return StoredChunk{r.text("chunk_id"), r.text("source_path"), r.text("chunk_text"),
                                   r.integer("start_char"), r.integer("end_char")};
            });
    }

    std::vector<std::string> ids_of(std::string_view source_path) {
        std::vector<std::string> ids;
        for (const StoredChunk& c : active_chunks()) {
            if (c.source_path == source_path) {
                ids.push_back(c.chunk_id);
            }
        }
        return ids;
    }

    // These initializers need dir_ from the base class, which is constructed earlier. The width of
    // 512 has to match the vectors the fixture model produces, or the writes are refused.
    storage::VectorStore vectors_ = storage::connect_vector_store(dir_ / "data" / "lance", 512);
    std::shared_ptr<storage::bm25::Bm25Index> bm25_ =
        storage::bm25::Bm25Index::open_or_create(dir_ / "data" / "tantivy");
    std::unique_ptr<providers::OnnxEmbedder> embedder_;
};

TEST_F(EndToEndTest, IngestsIndexesAndFollowsTheVault) {
    const IngestStats first = ingest();
    // Four of the seven are visible notes written by the constructor, and the copied vault
    // supplies the other three. The Latin-1 note is scanned but creates no document, which leaves
    // 7 - 1 = 6.
    EXPECT_EQ(first.files_scanned, 7u);  // hidden folders and files left out
    EXPECT_EQ(first.documents_created, 6u);
    EXPECT_EQ(first.errors, std::vector<std::string>{"bad/latin1.md: not UTF-8 or read failed: "
                                                     "stream did not contain valid UTF-8"});
    // One unreadable file does not abort the run; it is recorded as partial and the other notes
    // are kept.
    EXPECT_EQ(count("SELECT COUNT(*) FROM ingest_runs WHERE status = 'partial'"), 1);

    // Every chunk's offsets cut exactly its text out of the note file, a byte-order mark
    // counting one character.
    const std::vector<StoredChunk> chunks = active_chunks();
    ASSERT_EQ(chunks.size(), first.chunks_written);
    std::map<std::string, int> per_note;
    for (const StoredChunk& c : chunks) {
        SCOPED_TRACE(c.source_path + ": " + c.text);
        const std::string file = lorvane::test::read_file(vault() / c.source_path);
        // Checked before the casts and the slice, so that a reversed range stops the test with a
        // clear message.
        ASSERT_LE(c.start, c.end);
        EXPECT_EQ(domain::utf8::slice(file, static_cast<std::size_t>(c.start),
                                      static_cast<std::size_t>(c.end)),
                  c.text);
        ++per_note[c.source_path];
    }
    // At least four chunks are needed here for the later edit to show that the first chunk's id
    // survives while the last one's changes.
    EXPECT_GT(per_note["Projects/2024/plan.md"], 3);
    EXPECT_GT(per_note["读书笔记/三体.md"], 1);

    auto plan = storage::find_document_by_path(store_, "Projects/2024/plan.md");
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->tags, (std::vector<std::string>{"planning", "q3"}));  // closed by "..."
    EXPECT_EQ(plan->knowledge_stage, domain::KnowledgeStage::Opinion);
    EXPECT_EQ(plan->source_type, domain::SourceType::Project);
    EXPECT_EQ(plan->source_title, "Q3 plan");
    // Finding the tag proves that the block was recognised behind the byte-order mark.
    EXPECT_EQ(storage::find_document_by_path(store_, "bom.md")->tags,
              std::vector<std::string>{"bom"});
    EXPECT_EQ(storage::find_document_by_path(store_, "crlf/windows.md")->knowledge_stage,
              domain::KnowledgeStage::Digest);
    EXPECT_EQ(storage::find_document_by_path(store_, "读书笔记/三体.md")->source_type,
              domain::SourceType::Reading);

    const IndexStats indexed = index();
    // The counts of all three stores must agree with the chunk table, so a chunk missing from just
    // one of them is noticed.
    EXPECT_TRUE(indexed.errors.empty());
    EXPECT_EQ(indexed.indexed, chunks.size());
    EXPECT_EQ(indexed.vector_rows, chunks.size());
    EXPECT_EQ(indexed.bm25_docs, chunks.size());
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE index_status <> 'indexed'"), 0);

    // A second run skips every note it could read.
    const IngestStats second = ingest();
    // The unreadable note has no document to compare with, so it is not among the skipped ones.
    EXPECT_EQ(second.documents_skipped, 6u);
    EXPECT_EQ(second.chunks_written, 0u);
    EXPECT_EQ(index().indexed, 0u);

    // Editing one paragraph replaces that note alone and keeps its unchanged chunks' ids.
    const std::vector<std::string> plan_before = ids_of("Projects/2024/plan.md");
    const std::vector<std::string> others_before = ids_of("读书笔记/三体.md");
    std::string text = lorvane::test::read_file(vault() / "Projects/2024/plan.md");
    // Only the four letters of "Long" are replaced, giving "Short notes". If the phrase vanished
    // from the fixture, find would return npos and replace would throw.
    text.replace(text.find("Long notes"), 4, "Short");
    write_note("Projects/2024/plan.md", text, 1'700'000'100);
    const IngestStats edited = ingest();
    EXPECT_EQ(edited.documents_replaced, 1u);
    EXPECT_EQ(edited.documents_skipped, 5u);
    // Replacing a note archives its whole old set of chunks, including those whose text did not
    // change.
    EXPECT_EQ(edited.chunks_archived, plan_before.size());
    const std::vector<std::string> plan_after = ids_of("Projects/2024/plan.md");
    ASSERT_EQ(plan_after.size(), plan_before.size());
    EXPECT_EQ(plan_after.front(), plan_before.front());
    EXPECT_NE(plan_after.back(), plan_before.back());
    EXPECT_EQ(ids_of("读书笔记/三体.md"), others_before);
    // Chunks that kept their id are pending again as well, so the whole note is indexed once more
    // and not just the edited part.
    EXPECT_EQ(index().indexed, plan_after.size());

    // Deleting a note archives it with its chunks.
    fs::remove(vault() / "读书笔记/三体.md");
    const IngestStats deleted = ingest();
    EXPECT_EQ(deleted.documents_archived, 1u);
    // The ids saved before the edit still give the right count, because the edit left this note
    // alone.
    EXPECT_EQ(deleted.chunks_archived, others_before.size());
    // The document row outlives the file and can still be found by its path; only its lifecycle
    // changes.
    EXPECT_EQ(storage::find_document_by_path(store_, "读书笔记/三体.md")->lifecycle,
              domain::Lifecycle::Archived);
    EXPECT_TRUE(ids_of("读书笔记/三体.md").empty());
}

}  // namespace
}  // namespace lorvane::ingestion::test
