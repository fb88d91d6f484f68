/*
 * Checks how stored column values turn into C++ values and back, first through the plain encoders
 * for tags, embeddings and timestamps, then through the readers on a seeded store. The store tests
 * write rows with the library calls or overwrite columns with raw SQL, and read them back by path,
 * chunk id or document id. Together they fix which bad values make a read fail and which read as
 * absent. The last test covers the write side, where empty text has to stay distinct from NULL.
 */
#include "storage/sqlite/rows.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "storage/sqlite/encodings.hpp"
#include "storage/sqlite/ingest_runs.hpp"
#include "storage/sqlite/timestamp.hpp"
#include "store_fixture.hpp"

namespace lorvane::storage {
namespace {

using Tags = std::vector<std::string>;
using test::capture_error;

TEST(TagsColumn, ReadsJsonAndFallsBackToTheCommaRule) {
    struct Case {
        const char* stored;
        Tags tags;
    };
    // Blank input, including the ideographic space U+3000, gives no tags. Leading # signs and
    // outer spaces are stripped and empty items dropped, so "##x" becomes "x", but duplicates and
    // letter case are kept. The array without its closing bracket is not valid JSON, yet still
    // yields a and b without brackets or quotes.
    const Case cases[] = {
        {"", {}},
        {" \t\u3000", {}},
        {"[]", {}},
        {"[ ]", {}},
        {R"(["RAG","Agent"])", {"RAG", "Agent"}},
        {R"(["#RAG", " Agent ", "", "##x"])", {"RAG", "Agent", "x"}},
        {R"(["rag", "RAG", "rag"])", {"rag", "RAG", "rag"}},
        {"rag, #agent,,", {"rag", "agent"}},
        {"[1, 2]", {"1", "2"}},
        {R"(["a", "b")", {"a", "b"}},
        {R"(  ["项目", "笔记"]  )", {"项目", "笔记"}},
    };
    for (const Case& tc : cases) {
        EXPECT_EQ(parse_tags_column(tc.stored), tc.tags) << tc.stored;
    }
}

TEST(TagsColumn, WritesCompactJsonThatReadsBack) {
    struct Case {
        Tags tags;
        const char* stored;
    };
    // The tag "a,b" must survive as one tag, which a plain comma list could not do; quotes,
    // backslashes and tabs are escaped, while Chinese text is written as it is.
    const Case cases[] = {
        {{}, "[]"},
        {{"RAG", "Agent"}, R"(["RAG","Agent"])"},
        {{"a,b", "say \"hi\"", "back\\slash", "tab\tinside"},
         R"(["a,b","say \"hi\"","back\\slash","tab\tinside"])"},
        {{"知识库"}, R"(["知识库"])"},
    };
    for (const Case& tc : cases) {
        EXPECT_EQ(tags_to_json(tc.tags), tc.stored);
        EXPECT_EQ(parse_tags_column(tags_to_json(tc.tags)), tc.tags) << tc.stored;
    }
}

TEST(EmbeddingBlob, LittleEndianFloatsAndTheAbsentCases) {
    const std::vector<float> vector{1.0f, -2.5f};
    const auto blob = embedding_to_blob(vector);
    // 1.0f is 0x3f800000 and -2.5f is 0xc0200000, each stored lowest byte first.
    EXPECT_EQ(blob, (std::vector<std::uint8_t>{0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x20, 0xc0}));
    EXPECT_EQ(embedding_from_blob(blob), vector);
    // Four bytes per float: 512 * 4 = 2048.
    EXPECT_EQ(embedding_to_blob(std::vector<float>(512, 0.5f)).size(), 2048u);
    EXPECT_FALSE(embedding_from_blob({}));
    // Six bytes are not a whole number of four-byte floats, so the blob reads as absent instead of
    // being cut to one float.
    EXPECT_FALSE(embedding_from_blob(std::vector<std::uint8_t>(6, 0)));
}

TEST(Timestamp, FixedWidthUtcWithMilliseconds) {
    using namespace std::chrono;
    EXPECT_EQ(format_rfc3339(system_clock::time_point(milliseconds(1'750'235'405'123))),
              "2025-06-18T08:30:05.123Z");
    // The milliseconds are padded to three digits. The fixed width lets timestamps be compared as
    // text in time order.
    EXPECT_EQ(format_rfc3339(system_clock::time_point(milliseconds(7))),
              "1970-01-01T00:00:00.007Z");
    // The current time can't be predicted, so just its shape is checked.
    EXPECT_TRUE(
        std::regex_match(now_rfc3339(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
}

class RowReaders : public test::StoreTest {};

TEST_F(RowReaders, ReadEveryFieldByName) {
    auto chunks = seed("notes/a.md", 1, 42);
    // Stores an embedding first, so that the hit below has one to read; both values are exact in
    // binary and can be compared with ==.
    store_chunk_embeddings(store_, std::vector<std::string>{chunks[0].chunk_id},
                           std::vector<std::vector<float>>{{0.25f, 0.5f}});

    auto doc = find_document_by_path(store_, "notes/a.md");
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->doc_id, domain::doc_id_for("notes/a.md"));
    EXPECT_EQ(doc->source_uri, "obsidian://open?file=notes/a.md");
    EXPECT_EQ(doc->source_title, "notes/a");
    EXPECT_EQ(doc->source_type, domain::SourceType::Note);
    EXPECT_EQ(doc->file_mtime_ms, 42);
    EXPECT_EQ(doc->knowledge_stage, domain::KnowledgeStage::Raw);
    EXPECT_EQ(doc->tags, (Tags{"RAG", "Agent"}));
    EXPECT_EQ(doc->lifecycle, domain::Lifecycle::Active);
    EXPECT_EQ(doc->index_version, "4");
    EXPECT_FALSE(doc->indexed_at);
    EXPECT_FALSE(doc->deleted_at);
    EXPECT_EQ(doc->created_at, doc->updated_at);

    // The hit joins the chunk with columns of its document. Some of these stay text here, such as
    // "note", "raw" and "active", where the document reader gives enum values.
    auto hit = load_chunk_hit(store_, chunks[0].chunk_id);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->chunk.chunk_id, chunks[0].chunk_id);
    EXPECT_EQ(hit->chunk.doc_id, doc->doc_id);
    EXPECT_EQ(hit->chunk.chunk_index, 0);
    EXPECT_EQ(hit->chunk.heading_path, "# H");
    EXPECT_EQ(hit->chunk.chunk_text, chunks[0].chunk_text);
    EXPECT_EQ(hit->chunk.start_char, 0);
    EXPECT_EQ(hit->chunk.end_char, 50);
    EXPECT_EQ(hit->chunk.index_status, domain::IndexStatus::Pending);
    EXPECT_FALSE(hit->chunk.index_error);
    EXPECT_EQ(hit->source_title, "notes/a");
    EXPECT_EQ(hit->source_path, "notes/a.md");
    EXPECT_EQ(hit->source_type, "note");
    EXPECT_EQ(hit->knowledge_stage, "raw");
    EXPECT_EQ(hit->importance, 3);
    EXPECT_EQ(hit->tags, (Tags{"RAG", "Agent"}));
    EXPECT_EQ(hit->embedding, (std::vector<float>{0.25f, 0.5f}));
    EXPECT_EQ(hit->doc_lifecycle, "active");
    EXPECT_EQ(hit->chunk_lifecycle, domain::Lifecycle::Active);
    EXPECT_EQ(hit->doc_mtime_ms, 42);
}

TEST_F(RowReaders, BadColumnsFailTheStatementWhileUnreadableOptionalsReadAsAbsent) {
    auto chunks = seed("a.md", 2);
    // Parsing the unknown word fails with Invalid, whereas a wrong column type further down fails
    // with Storage.
    exec("UPDATE documents SET lifecycle = 'bogus'");
    domain::AppError bad_word = capture_error([&] { find_document_by_path(store_, "a.md"); });
    EXPECT_EQ(bad_word.kind(), domain::ErrorKind::Invalid);
    EXPECT_EQ(bad_word.detail(), "invalid value for lifecycle: bogus");

    // Puts lifecycle right again so that file_size is the one bad column left. SQLite lets the
    // text 'big' stay in an INTEGER column because it can't be converted.
    exec("UPDATE documents SET lifecycle = 'active', file_size = 'big'");
    domain::AppError bad_type = capture_error([&] { find_document_by_path(store_, "a.md"); });
    EXPECT_EQ(bad_type.kind(), domain::ErrorKind::Storage);
    EXPECT_EQ(bad_type.detail(), "column \"file_size\" holds TEXT where INTEGER was expected");

    // One bad row fails the whole list.
    exec(
        "UPDATE documents SET file_size = 1; UPDATE chunks SET chunk_text = x'00' WHERE "
        "chunk_index = 1");
    // Chunk 0 is still readable, but the call throws for chunk 1 instead of returning a partial
    // list.
    EXPECT_THROW(load_doc_chunk_hits(store_, domain::doc_id_for("a.md")), domain::AppError);

    exec(
        "UPDATE chunks SET chunk_text = 'x', embedding = x'000000000000' WHERE chunk_index = 1; "
        "UPDATE chunks SET embedding = x'' WHERE chunk_index = 0; "
        "UPDATE documents SET tags = x'01'");
    // Chunk 1 now has a six-byte embedding and chunk 0 an empty one, and the tags are a blob.
    // These columns are optional to the reader, so the hits come back without them.
    for (const ChunkHit& hit : load_doc_chunk_hits(store_, domain::doc_id_for("a.md"))) {
        EXPECT_FALSE(hit.embedding) << hit.chunk.chunk_index;
        EXPECT_TRUE(hit.tags.empty());
    }
}

// An empty text is a value, not an absent one: it must never reach SQL as NULL, whatever
// the view it comes in.
TEST_F(RowReaders, EmptyTextsBindAsEmptyTexts) {
    auto chunks = seed("a.md", 1);
    // Its data() is null, and SQLite binds a null text pointer as NULL, so this is the view most
    // likely to lose the difference between empty and absent.
    const std::string_view empty;  // no storage behind it at all
    mark_chunk_error(store_, chunks[0].chunk_id, empty);
    set_document_excluded_reason(store_, chunks[0].doc_id, empty);
    start_ingest_run(store_, "r1", empty);
    finish_ingest_run(store_, "r1", empty, {}, empty);

    struct Case {
        const char* sql;
        const char* value;
    };
    const Case cases[] = {
        {"SELECT index_error AS v FROM chunks", ""},
        {"SELECT excluded_reason AS v FROM documents", ""},
        {"SELECT trigger_type AS v FROM ingest_runs", ""},
        {"SELECT status AS v FROM ingest_runs", ""},
        {"SELECT error_json AS v FROM ingest_runs", ""},
    };
    // The text helper shows a NULL column as "NULL", so a value that was bound as NULL would not
    // match the empty string here.
    for (const Case& tc : cases) {
        EXPECT_EQ(text(tc.sql), tc.value) << tc.sql;
    }
}

}  // namespace
}  // namespace lorvane::storage
