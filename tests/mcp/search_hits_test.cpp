/*
 * Checks how retrieval hits become the search tool's answer, as text and as JSON. Hits are built
 * by hand, so no index or model takes part; the notes they point to are real files in a temporary
 * vault. A hit stores character offsets, and line_number_at turns these into line numbers by
 * reading the note through a LineCache. search_hit_json builds one record that way, and
 * search_result_text and search_result_json present a whole result. Notes that have vanished,
 * changed type or can't be decoded lose their line numbers but stay in the answer.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcp/search_hits.hpp"
#include "support/temp_dir.hpp"

namespace lorvane::mcp {
namespace {

using nlohmann::json;

// Leaves the vector distance, keyword score, heading and tags unset, so a test sets just those it
// is about. The chunk text is not taken from the note, which shows that records use the stored
// text. The path is moved from last, after the ids and title have been built from it.
retrieval::RetrievalHit hit_in(std::string path, std::optional<std::int64_t> start,
                               std::optional<std::int64_t> end) {
    retrieval::RetrievalHit hit;
    hit.chunk_id = "c-" + path;
    hit.doc_id = "d-" + path;
    hit.source_title = "Title of " + path;
    hit.source_path = std::move(path);
    hit.source_type = "note";
    hit.knowledge_stage = domain::KnowledgeStage::Opinion;
    hit.chunk_text = "line one\nline two";
    hit.start_char = start;
    hit.end_char = end;
    hit.rrf = 0.03;
    hit.score = 0.5;
    return hit;
}

// GoogleTest builds a new fixture for each test, so each one starts with an empty cache and a
// fresh vault.
class SearchHits : public ::testing::Test {
  protected:
    SearchHits() {
        // Lines 1-7; line 5 begins at character 8, line 7 ends at character 13.
        test::write_file(dir / "notes/plain.md", "a\nb\nc\nd\ne\nf\ng");
        test::write_file(dir / "notes/crlf.md", "ab\r\ncd\r\nef");
        // Characters, not bytes: "中文" is 2 characters on line 1.
        test::write_file(dir / "notes/cjk.md", "中文\n第二行\n三");
        // The byte 0xE9 followed by a line feed is not valid UTF-8, so this note can't be counted
        // in characters.
        test::write_file(dir / "notes/latin1.md", "caf\xe9\n");
        // A note replaced by a folder since it was indexed.
        std::filesystem::create_directories(dir / "notes/folder.md");
        cache.vault = dir.path();
    }
    test::TempDir dir;
    LineCache cache;
};

TEST_F(SearchHits, LineNumbersCountCharactersAndLineFeeds) {
    const struct {
        const char* path;
        std::int64_t offset;
        std::optional<std::int64_t> line;
    } cases[] = {
        {"notes/plain.md", 0, 1},   {"notes/plain.md", -4, 1}, {"notes/plain.md", 1, 1},
        {"notes/plain.md", 2, 2},   {"notes/plain.md", 8, 5},  {"notes/plain.md", 12, 7},
        {"notes/plain.md", 99, 7},  {"notes/crlf.md", 3, 1},   {"notes/crlf.md", 4, 2},
        {"notes/crlf.md", 8, 3},    {"notes/cjk.md", 2, 1},    {"notes/cjk.md", 3, 2},
        {"notes/cjk.md", 7, 3},     {"notes/gone.md", 0, {}},  {"notes/latin1.md", 0, {}},
        {"notes/folder.md", 0, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(line_number_at(cache, c.path, c.offset), c.line) << c.path << " " << c.offset;
    }
    // One entry per note, the unreadable ones included, so none is read twice.
    EXPECT_EQ(cache.notes.size(), 6u);
    // The answer comes from the cache, with the file gone. It follows that a cache kept while
    // notes change goes on giving the old line numbers.
    std::filesystem::remove(dir / "notes/plain.md");
    EXPECT_EQ(line_number_at(cache, "notes/plain.md", 8), 5);
}

// A note whose path now holds a FIFO or a device has no line numbers and holds nothing up:
// the lookup runs in a child that an alarm ends if it blocks.
TEST_F(SearchHits, ANoteThatIsNoLongerARegularFileHasNoLineNumbers) {
    // Opening a FIFO for reading normally waits for a writer, and none comes here.
    ASSERT_EQ(::mkfifo((dir / "notes/pipe.md").c_str(), 0600), 0);
    // This device never reaches an end, so reading until end of file would not finish.
    std::filesystem::create_symlink("/dev/zero", dir / "notes/zero.md");
    for (const char* path : {"notes/pipe.md", "notes/zero.md"}) {
        SCOPED_TRACE(path);
        // The child leaves through _exit, so it runs no destructors and can't remove the temporary
        // folder the parent still uses. Its exit code carries the result: 2 for a line number, 0
        // for none.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::alarm(30);
            ::_exit(line_number_at(cache, path, 0) ? 2 : 0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // SIGALRM ends the child by default, so death by signal means the time ran out. This must
        // come first, because WEXITSTATUS has a meaning only for a child that exited.
        ASSERT_FALSE(WIFSIGNALED(status)) << "the lookup blocked";
        EXPECT_EQ(WEXITSTATUS(status), 0) << "a line number";
    }
}

TEST_F(SearchHits, HitRecord) {
    auto hit = hit_in("notes/plain.md", 8, 13);
    hit.heading_path = "Top > Sub";
    hit.tags = {"b", "a"};
    hit.vector_distance = 0.25f;
    hit.bm25_score = 12.3f;
    const json record = search_hit_json(hit, 1, 600, cache);
    EXPECT_EQ(record.dump(),
              R"({"char_end":13,"char_start":8,"chunk_id":"c-notes/plain.md",)"
              R"("doc_id":"d-notes/plain.md","heading":"Top > Sub","line_end":7,"line_start":5,)"
              R"("path":"notes/plain.md","rank":1,"score":{"bm25":)" +
                  json(static_cast<double>(12.3f)).dump() +
                  R"(,"final":0.5,"rrf":0.03,"vector_distance":0.25,"vector_similarity":0.75},)"
                  R"("stage":"opinion","tags":["b","a"],"text":"line one\nline two",)"
                  R"("title":"Title of notes/plain.md"})");
}

TEST_F(SearchHits, HitRecordEdges) {
    // No offsets: no lines; keyword-only: no vector scores.
    auto bare = hit_in("notes/plain.md", std::nullopt, 5);
    bare.bm25_score = 3.0f;
    // A limit of 0 leaves the text empty but still present. With the start missing, line_end is
    // null too, although the end offset is known and kept.
    json record = search_hit_json(bare, 2, 0, cache);
    EXPECT_EQ(record["char_start"], nullptr);
    EXPECT_EQ(record["char_end"], 5);
    EXPECT_EQ(record["line_start"], nullptr);
    EXPECT_EQ(record["line_end"], nullptr);
    EXPECT_EQ(record["heading"], nullptr);
    EXPECT_EQ(record["tags"], json::array());
    EXPECT_EQ(record["text"], "");
    EXPECT_EQ(record["score"]["vector_distance"], nullptr);
    EXPECT_EQ(record["score"]["vector_similarity"], nullptr);
    EXPECT_EQ(record["score"]["bm25"], 3.0);

    // A deleted note: offsets kept, lines null. An end offset of 1 looks up offset 0.
    EXPECT_EQ(search_hit_json(hit_in("notes/gone.md", 0, 4), 1, 5, cache)["line_start"], nullptr);
    EXPECT_EQ(search_hit_json(hit_in("notes/gone.md", 0, 4), 1, 5, cache)["char_end"], 4);
    const json first = search_hit_json(hit_in("notes/plain.md", 0, 1), 1, 5, cache);
    EXPECT_EQ(first["line_start"], 1);
    EXPECT_EQ(first["line_end"], 1);

    // Similarity is clamped; a distance that is not finite is null.
    const struct {
        float distance;
        // 1 - 1.4 is below zero and becomes 0; 1 + 0.2 is above one and becomes 1. NaN can't be
        // clamped, so it turns into null.
        json similarity;
    } clamps[] = {{1.4f, 0.0}, {-0.2f, 1.0}, {std::numeric_limits<float>::quiet_NaN(), nullptr}};
    for (const auto& c : clamps) {
        auto vector_only = hit_in("notes/plain.md", std::nullopt, std::nullopt);
        vector_only.vector_distance = c.distance;
        record = search_hit_json(vector_only, 1, 5, cache);
        EXPECT_EQ(record["score"]["vector_similarity"], c.similarity) << c.distance;
        EXPECT_EQ(record["score"]["bm25"], nullptr);
    }

    // Five characters of a Chinese chunk, not five bytes.
    auto chinese = hit_in("notes/cjk.md", std::nullopt, std::nullopt);
    chinese.chunk_text = "知识库的检索结果";
    // Five characters are 15 bytes here; a cut after five bytes would split the second character
    // and leave invalid UTF-8.
    EXPECT_EQ(search_hit_json(chinese, 1, 5, cache)["text"], "知识库的检");
}

// The recall and filter counts are fixed and all different, so a mixed-up field shows in the
// output. Only the evidence and the final count follow from the hits.
retrieval::RetrievalResult result_with(std::vector<retrieval::RetrievalHit> hits) {
    retrieval::RetrievalResult result;
    result.evidence =
        hits.empty() ? retrieval::EvidenceStrength::NoEvidence : retrieval::EvidenceStrength::Found;
    result.vector_count = 10;
    result.bm25_count = 7;
    result.fused_count = 12;
    result.after_filter = 9;
    result.dropped_by_filter = 3;
    result.dropped_by_tags = 1;
    // Must be read before the hits are moved away on the next step.
    result.final_count = hits.size();
    result.hits = std::move(hits);
    result.plan.query = "alpha beta gamma";
    return result;
}

TEST_F(SearchHits, TextWithHits) {
    auto first = hit_in("notes/plain.md", 8, 13);
    // Each line break becomes a space in the text form, so the leading one accounts for the two
    // spaces after "snippet:" below.
    first.chunk_text = "\nfirst\nchunk";
    first.heading_path = "H";
    first.vector_distance = 0.1234f;
    first.bm25_score = 25.56f;
    auto second = hit_in("notes/gone.md", 0, 3);
    second.knowledge_stage = domain::KnowledgeStage::Raw;
    second.source_type = "reading";
    auto result = result_with({first, second});
    // Adds the retry line to the text and fills rewritten_query in the JSON; without it that field
    // is null, as NothingFound shows.
    result.retry_query_used = "alpha gamma";
    // The query shown is this one, not the plan's longer "alpha beta gamma".
    const SearchEcho echo{"alpha", "Material_Lib", {}, {}, retrieval::RecallMode::Keyword, 600};
    // Numbers are rounded for reading: 1 - 0.1234 gives 0.877, and 25.56 gives 25.6. For the
    // deleted note the lines row is dropped, as is the row for a heading it doesn't have, while
    // missing scores show as a dash.
    EXPECT_EQ(search_result_text(result, echo, cache),
              "query: alpha\n"
              "evidence: strong (found)\n"
              "recall 10 vector / 7 keyword -> final 2\n"
              "(no evidence for the original query; retried with keywords: alpha gamma)\n"
              "\n"
              "\n[1] Title of notes/plain.md\n"
              "    path: notes/plain.md (note, opinion)\n"
              "    lines: 5-7\n"
              "    chunk_id: c-notes/plain.md\n"
              "    heading: H\n"
              "    similarity: 0.877  BM25: 25.6\n"
              "    snippet:  first chunk\n"
              "\n[2] Title of notes/gone.md\n"
              "    path: notes/gone.md (reading, raw)\n"
              "    chunk_id: c-notes/gone.md\n"
              "    similarity: \u2014  BM25: \u2014\n"
              "    snippet: line one line two\n");
    // A snippet length of 0 removes the row from the text, whereas a JSON record keeps an empty
    // text field.
    const SearchEcho no_snippet{"alpha", "all", {}, {}, retrieval::RecallMode::Hybrid, 0};
    EXPECT_EQ(search_result_text(result, no_snippet, cache).find("snippet:"), std::string::npos);

    const json object = search_result_json(result, echo, cache);
    EXPECT_EQ(object["rewritten_query"], "alpha gamma");
    EXPECT_FALSE(object.contains("suggested_queries"));
    EXPECT_EQ(object["view"], "Material_Lib");
    EXPECT_EQ(object["mode"], "keyword");
    EXPECT_EQ(object["hits"].size(), 2u);
    EXPECT_EQ(object["hits"][1]["rank"], 2);
    EXPECT_EQ(object["hits"][0]["text"], "\nfirst\nchunk");  // line breaks kept
    EXPECT_EQ(object["counts"].dump(),
              R"({"after_filter":9,"bm25":7,"dropped_by_filter":3,"dropped_by_tag":1,)"
              R"("final":2,"fused":12,"vector":10})");
}

TEST_F(SearchHits, NothingFound) {
    const auto result = result_with({});
    const SearchEcho echo{
        "alpha beta gamma", "nonsense", {"notes/"}, {"t"}, retrieval::RecallMode::Hybrid, 600};
    const std::string text = search_result_text(result, echo, cache);
    // Searching backwards from position 0 can match only at the start, so this tests the beginning
    // and leaves the ending, which depends on the suggestions, to the checks below.
    EXPECT_EQ(text.rfind("query: alpha beta gamma\nevidence: none (no_evidence)\n"
                         "recall 10 vector / 7 keyword -> final 0\n\nno chunk met the evidence "
                         "threshold - the knowledge base has nothing relevant; do not invent an "
                         "answer.",
                         0),
              0u);
    const json object = search_result_json(result, echo, cache);
    ASSERT_TRUE(object.contains("suggested_queries"));
    EXPECT_EQ(object["rewritten_query"], nullptr);
    EXPECT_EQ(object["scope"], json::array({"notes/"}));
    EXPECT_EQ(object["tags"], json::array({"t"}));
    std::vector<std::string> suggested = object["suggested_queries"];
    // The list may be empty though its key is present. Either way the text has to agree with it:
    // no invitation without suggestions, and otherwise the first suggestion leads.
    if (suggested.empty()) {
        EXPECT_EQ(text.find("try these"), std::string::npos);
    } else {
        EXPECT_NE(text.find("\ntry these alternatives: " + suggested[0]), std::string::npos);
    }
}

}  // namespace
}  // namespace lorvane::mcp
