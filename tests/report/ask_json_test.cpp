/*
 * Checks how an answer is turned into JSON, first the list of sources and then the whole document.
 * The first test passes hand-built sources and citations to the source writer. The second fills in
 * a few fields of a result and checks what is written for the rest.
 */
#include "report/ask_json.hpp"

#include <gtest/gtest.h>

namespace lorvane::report {
namespace {

// The chunk id is derived from the source id, so S2 becomes c-S2 and matches the citations below.
retrieval::ContextSource source(std::string id, std::optional<float> distance) {
    retrieval::ContextSource s;
    s.source_id = std::move(id);
    s.chunk_id = "c-" + s.source_id;
    s.source_path = "notes\\2024\\a.md";
    s.chunk_text = "番茄汤";
    s.vector_distance = distance;
    s.date = "2024-05-01";
    return s;
}

TEST(AskJson, SourcesTakeTheirFirstCitationNumber) {
    const std::vector<retrieval::ContextSource> sources = {
        source("S1", 1.5f), source("S2", -0.5f), source("S3", std::nullopt), source("S2", 0.25f)};
    // S2 is cited as 1 and 7, and both S2 rows must show 1. S1 and S3 have no citation, so their n
    // is null.
    const std::vector<prompt::Citation> citations = {{"S2", "c-S2", 1}, {"S2", "c-S2", 7}};
    const nlohmann::json got = answer_source_json(sources, citations);
    ASSERT_EQ(got.size(), 4u);
    const nlohmann::json n = {nullptr, 1, nullptr, 1};
    // Similarity is 1 - distance held within 0 to 1: 1.5 gives -0.5, raised to 0.0, and -0.5 gives
    // 1.5, lowered to 1.0.
    const nlohmann::json similarity = {0.0, 1.0, nullptr, 0.75};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(got[i]["index"], i + 1);
        EXPECT_EQ(got[i]["n"], n[i]) << i;
        EXPECT_EQ(got[i]["similarity"], similarity[i]) << i;
        // Characters are counted, not bytes: the text takes nine bytes in UTF-8.
        EXPECT_EQ(got[i]["chars"], 3);
        EXPECT_EQ(got[i]["path"], "notes/2024/a.md");
        EXPECT_EQ(got[i]["doc_time"], "2024-05-01");
    }
}

TEST(AskJson, UnansweredResultWritesNulls) {
    services::AnswerResult result;
    result.question = "q";
    result.answer_kind = services::AnswerKind::Refused;
    result.hops = 2;
    result.extra_queries = {"a", "b"};
    const CliEnvelope doc = ask_json(result, 42);
    EXPECT_EQ(doc["llm"], (nlohmann::json{{"completion_tokens", nullptr},
                                          {"model", nullptr},
                                          {"prompt_tokens", nullptr},
                                          {"provider", nullptr}}));
    // The unset llm_ms is null, while the unset embedding and retrieval times are 0.
    EXPECT_EQ(doc["timings"],
              (nlohmann::json{
                  {"embed_ms", 0}, {"llm_ms", nullptr}, {"retrieval_ms", 0}, {"total_ms", 42}}));
    EXPECT_EQ(doc["result"], "refused");
    EXPECT_EQ(doc["evidence_zh"], "无");
    EXPECT_EQ(doc["retrieval"]["hops"], 2);
    // JSON equality ignores signedness, so the check above would pass for a signed 2 as well.
    EXPECT_TRUE(doc["retrieval"]["hops"].is_number_unsigned());
    EXPECT_EQ(doc["retrieval"]["extra_queries"], (nlohmann::json{"a", "b"}));
    EXPECT_EQ(doc["sources"], nlohmann::json::array());
    EXPECT_EQ(doc["citations"], nlohmann::json::array());
}

}  // namespace
}  // namespace lorvane::report
