/*
 * Covers finding notes by their file name or title, from splitting the question to merging the
 * matches into the hit list. query_terms cuts the question into terms, find_named_notes looks up
 * notes whose names hold them, and merge_name_matches scores those notes and raises or appends
 * hits. The last tests compare the names kept in memory with the SQL statement, and check that
 * they follow commits and even a replaced database file.
 */
#include "retrieval/name_match.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "hit_fixture.hpp"
#include "retrieval/name_index.hpp"
#include "storage/sqlite/chunks.hpp"
#include "storage/sqlite/documents.hpp"
#include "storage/store_fixture.hpp"

namespace lorvane::retrieval {
namespace {

using Texts = std::vector<std::string>;

// An ASCII run with a digit in it stays whole and also yields its pieces of two or more
// characters: v1.2.3 gives itself and v1, while 2 and 3 are dropped. A run without digits, such as
// state-of-the-art, gives only its pieces. Letters are lowercased and single characters vanish.
// Terms can repeat, as 知识库 does, so callers can't count on unique ones.
TEST(QueryTerms, AsciiRunsWithDigitsAndSegmentedWords) {
    const std::pair<const char*, Texts> cases[] = {
        {"v1.2.3 与 gpt-4o-mini 的区别, state-of-the-art",
         {"v1.2.3", "v1", "gpt-4o-mini", "gpt", "4o", "mini", "区别", "state", "of", "the", "art"}},
        {"请问如何配置 Qwen2.5-7B 模型",
         {"请问", "如何", "配置", "qwen2.5-7b", "qwen2", "7b", "模型"}},
        {"读书笔记：人类简史", {"读书笔记", "人类", "简史"}},
        {"a/b|c（的）。x", {}},
        {"...3.", {}},
        {"什么是什么", {"什么"}},
        {"知识库 向量 知识库", {"知识库", "向量", "知识库"}},
        {"", {}},
    };
    for (const auto& [question, want] : cases)
        EXPECT_EQ(query_terms(question), want) << question;
}

// The score is 0.9 times the share of terms found in path or title: three of four give 0.675. Two
// of three give 0, so the share needed lies above 2/3 and at most at 3/4. A single term scores 0
// even when found, yet the same term twice counts as two.
TEST(NameMatchScore, ShareOfTermsOrTheWholeQuestion) {
    const std::tuple<Texts, const char*, const char*, const char*, double> cases[] = {
        {{}, "anything", "a.md", "a", 0.0},
        {{"alpha", "beta", "gamma", "delta"}, "q", "notes/alpha-beta.md", "Gamma", 0.675},
        {{"alpha", "beta"}, "q", "x.md", "Alpha Beta", 0.9},
        {{"alpha", "beta", "gamma"}, "q", "x.md", "alpha beta", 0.0},
        {{"alpha"}, "q", "alpha.md", "alpha", 0.0},
        // Every letter and number of the question, run together, inside the title.
        {{"zzz"}, "人类-简史笔记!", "x.md", "《人类简史笔记》读书", 1.0},
        {{"zzz"}, "HUMAN kind", "books/Humankind.md", "", 1.0},
        // Fewer than five letters and numbers never take that rule.
        {{"zzz"}, "简史", "x.md", "简史", 0.0},
        {{"alpha", "alpha"}, "q", "alpha.md", "", 0.9},
    };
    for (const auto& [terms, question, path, title, want] : cases) {
        EXPECT_DOUBLE_EQ(name_match_score(terms, question, path, title), want) << question;
    }
    // To the last bit: 4 of 5 terms score (0.9 × 4) / 5, which is not 0.9 × (4 / 5).
    const Texts five = {"alpha", "beta", "gamma", "delta", "omega"};
    EXPECT_EQ(name_match_score(five, "q", "alpha-beta.md", "gamma delta"), 0.9 * 4.0 / 5.0);
    EXPECT_NE(0.9 * 4.0 / 5.0, 0.9 * (4.0 / 5.0));
}

class NameLookup : public storage::test::StoreTest {
  protected:
    std::string add_note(std::string_view path, std::string_view title, std::int64_t mtime) {
        storage::DocumentFields doc = document(path, mtime);
        doc.source_title = std::string(title);
        storage::upsert_document(store_, doc);
        // Two chunks per note let the tests see that a name lookup returns one row for a note, not
        // one for each chunk.
        for (int i = 0; i < 2; ++i) {
            storage::insert_chunk(store_,
                                  chunk(doc.doc_id, i, std::string(title) + std::to_string(i)));
        }
        // The id is worked out again from the same document id, index and text that chunk 0 was
        // inserted with, so the two agree.
        return chunk(doc.doc_id, 0, std::string(title) + "0").chunk_id;
    }
};

TEST_F(NameLookup, RaisesListedHitsAndAppendsNewOnes) {
    const std::string listed = add_note("notes/向量检索.md", "向量检索 方法", 3'000);
    const std::string missed = add_note("books/检索 向量.md", "检索与向量", 2'000);
    add_note("misc/other.md", "其他", 1'000);

    // Run together, the question has only four characters, below the five that the whole-question
    // rule needs. Both names therefore score 0.9 for two terms of two, not 1.0.
    const std::string question = "向量 检索";
    const Texts terms = query_terms(question);
    ASSERT_EQ(terms, (Texts{"向量", "检索"}));
    const auto rows = find_named_notes(store_, terms);
    ASSERT_EQ(rows.size(), 2u);

    std::vector<RetrievalHit> hits = {test::make_hit("other", "d", 0.5),
                                      test::make_hit(listed, "d", 0.2)};
    // A lower score from before, so that the test sees it raised to 0.9.
    hits[1].name_score = 0.1;
    merge_name_matches(hits, terms, question, rows);
    ASSERT_EQ(hits.size(), 3u);
    EXPECT_EQ(hits[1].chunk_id, listed);
    EXPECT_DOUBLE_EQ(hits[1].name_score, 0.9);
    // Merging changes the name score only; the ranking score keeps its value until a later stage.
    EXPECT_DOUBLE_EQ(hits[1].score, 0.2);
    EXPECT_EQ(hits[2].chunk_id, missed);
    EXPECT_DOUBLE_EQ(hits[2].name_score, 0.9);
    // An appended note came from neither recall list, so it has no rank and a fused score of zero.
    EXPECT_EQ(hits[2].rrf, 0.0);
    EXPECT_FALSE(hits[2].vector_rank);
    EXPECT_EQ(hits[2].source_title, "检索与向量");
}

TEST_F(NameLookup, LongQuestionsBindABoundedNumberOfTerms) {
    // Fixed-width terms, so that no term is inside another one's title.
    auto term = [](int i) { return fmt::format("k{:05}", i); };
    // One note carries the very last term and the other the very first, which shows from which end
    // the lookup takes its bounded share.
    add_note("notes/late.md", term(19'999), 1'000);
    add_note("notes/early.md", term(0), 1'000);
    std::string question;
    for (int i = 0; i < 20'000; ++i)
        question += term(i) + " ";
    const Texts terms = query_terms(question);
    ASSERT_EQ(terms.size(), 20'000u);  // 40,000 parameters would pass SQLite's limit
    const auto rows = find_named_notes(store_, terms);
    // Only the note with the first term is found: terms past the bound are left out of the lookup
    // and cause no error.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].source_title, term(0));
}

// Keeps the row order, so comparing two results also compares how they were sorted.
std::vector<std::string> chunk_ids(const std::vector<storage::ChunkHit>& rows) {
    std::vector<std::string> ids;
    for (const storage::ChunkHit& row : rows)
        ids.push_back(row.chunk.chunk_id);
    return ids;
}

TEST_F(NameLookup, KeptNamesAnswerAsTheStatementOverTheDatabase) {
    // Equal file times, archived and excluded notes, a note without active chunks, mixed
    // case and non-ASCII letters: the kept names must give the statement's rows in its order.
    for (int i = 0; i < 60; ++i)
        add_note(fmt::format("notes/Topic-{}/note{}.md", i % 7, i),
                 fmt::format("Alpha {} Ärger 向量{}", i % 5, i % 3), 1'000 + (i % 4) * 10);
    // For notes 1 to 3 the remainder i % 7 is i itself, which is why the topic and note numbers
    // agree in these paths.
    const std::string archived = domain::doc_id_for("notes/Topic-1/note1.md");
    storage::archive_document(store_, archived);
    storage::set_document_excluded_reason(store_, domain::doc_id_for("notes/Topic-2/note2.md"),
                                          "forgotten");
    storage::archive_document_chunks(store_, domain::doc_id_for("notes/Topic-3/note3.md"));

    // The names include an inner space, a piece that crosses a directory separator (1/note), a
    // term with no match and the empty string.
    const Texts lists[] = {
        {"topic-1"},
        {"alpha"},
        {"ALPHA 3"},
        {"ärger"},
        {"Ärger"},
        {"向量2"},
        {"note5", "note17", "note44"},
        {"zzz", "note59"},
        {"md"},
        {"nothing"},
        {""},
        {"1/note", "e4"},
    };
    // With 60 notes, a limit of 100 cuts nothing. Limits of 1 and 20 cut inside groups of equal
    // file times, so the tie order decides which rows stay.
    for (const std::int64_t limit : {std::int64_t{1}, std::int64_t{20}, std::int64_t{100}}) {
        for (const Texts& names : lists) {
            EXPECT_EQ(
                chunk_ids(find_first_chunks_by_name_cached(store_.path(), false, names, limit)),
                chunk_ids(storage::find_first_chunks_by_name(store_, names, limit)))
                << fmt::format("{} (limit {})", fmt::join(names, ","), limit);
        }
    }
}

TEST_F(NameLookup, KeptNamesFollowEveryCommitAndAReplacedFile) {
    const Texts names = {"report"};
    add_note("a/report-old.md", "old", 1'000);
    // This first lookup reads the names before the later commits, so a copy that missed a commit
    // would show in the counts below.
    ASSERT_EQ(find_named_notes(store_, names).size(), 1u);

    const std::string fresh = add_note("b/report-new.md", "new", 2'000);
    auto rows = find_named_notes(store_, names);
    ASSERT_EQ(rows.size(), 2u);
    // The note with the newer file time comes first.
    EXPECT_EQ(rows[0].chunk.chunk_id, fresh);

    storage::archive_document(store_, domain::doc_id_for("b/report-new.md"));
    EXPECT_EQ(find_named_notes(store_, names).size(), 1u);

    // A new file at the same path (a restored backup, a rebuilt test vault).
    const std::filesystem::path path = store_.path();
    // The connection has to be closed before its files go. SQLite finds the -wal and -shm files by
    // name, so leftovers would be paired with the new database.
    storage::close_database(store_);
    std::filesystem::remove(path);
    std::filesystem::remove(path.string() + "-wal");
    std::filesystem::remove(path.string() + "-shm");
    store_ = storage::open_database(path);
    storage::run_migrations(store_);
    // The path is the same as before, so names kept by path alone would still return the old
    // report note.
    EXPECT_TRUE(find_named_notes(store_, names).empty());
    add_note("c/report.md", "c", 3'000);
    rows = find_named_notes(store_, names);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].source_path, "c/report.md");
}

}  // namespace
}  // namespace lorvane::retrieval
