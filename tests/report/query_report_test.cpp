/*
 * Pins what the query commands show: the one-line plan, chunk rows, the retrieve and ask reports,
 * and the JSON envelope of a retrieve run. Most tests build a result by hand, print it to a string
 * stream and compare the text, so no search runs and no store is needed. The text report and the
 * JSON test share sample_result, which makes it plain where the two treat the same value
 * differently, such as a path or a missing score. Several tests also check that control characters
 * from stored names, answers and errors come out as visible escapes.
 */
#include "report/query_report.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "report/json_text.hpp"
#include "report/retrieve_json.hpp"

namespace lorvane::report {
namespace {

using retrieval::QueryPlan;
using retrieval::RetrievalHit;
using retrieval::RetrievalResult;

TEST(DescribePlan, PartsByWhatThePlanHolds) {
    QueryPlan plan;
    EXPECT_EQ(describe_plan(plan), "view=all  mode=factual  stage=no boost");
    plan.view = domain::RetrievalView::MyOpinionLib;
    plan.intent = domain::Intent::Timeline;
    plan.stage_scope = retrieval::StageScope::OpinionOnly;
    // Both ends are UTC milliseconds. The end is the last millisecond of 2024-12-31, one short of
    // midnight, so it must still print as the 31st.
    plan.time_range = retrieval::TimeRange{1704067200000, 1735689599999};
    plan.require = {"RAG", "BM25"};
    EXPECT_EQ(describe_plan(plan),
              "view=my_opinion_lib  mode=timeline  stage=opinion only  "
              "time=2024-01-01~2024-12-31  exact=RAG/BM25");
    // The smallest start value stands for an open start, so nothing is printed before the tilde;
    // the end value 0 is a real date, 1970-01-01.
    plan.time_range = retrieval::TimeRange{INT64_MIN, 0};
    plan.require.clear();
    EXPECT_EQ(describe_plan(plan),
              "view=my_opinion_lib  mode=timeline  stage=opinion only  time=~1970-01-01");
}

TEST(ChunkRow, FoundAndMissing) {
    std::ostringstream out;
    // With no row there is no title or path to show, so the line falls back to the chunk id and
    // keeps the score text.
    print_chunk_row(out, "c_gone", std::nullopt, "distance=0.1234");
    storage::ChunkHit row;
    row.knowledge_stage = "Opinion ";  // the stored text, as it is
    row.source_title = "向量检索";
    row.source_path = "notes/向量检索.md";
    // The excerpt must stay on one row, so the line break becomes a space. The ellipsis is added
    // even though nothing was cut.
    row.chunk.chunk_text = "line one\nline two";
    print_chunk_row(out, "c1", row, "score=12.500");
    row.chunk.heading_path = "# A";
    // These 70 characters are cut after 60, which leaves all 30 x and the first 30 y before the
    // ellipsis.
    row.chunk.chunk_text = std::string(30, 'x') + std::string(40, 'y');
    print_chunk_row(out, "c1", row, "score=1.000");
    EXPECT_EQ(out.str(),
              "  · c_gone (distance=0.1234) —— SQLite 中查不到该 chunk\n"
              "  · [Opinion ] 向量检索  (score=12.500)\n    notes/向量检索.md | \n"
              "    line one line two…\n"
              "  · [Opinion ] 向量检索  (score=1.000)\n    notes/向量检索.md | # A\n    " +
                  std::string(30, 'x') + std::string(30, 'y') + "…\n");
}

// A name with a line break or an escape sequence can neither split the row nor reach the
// terminal as a sequence.
TEST(ChunkRow, ControlCharactersInNamesAreEscaped) {
    std::ostringstream out;
    storage::ChunkHit row;
    row.knowledge_stage = "raw";
    row.source_title = "a\x1b[2J";
    row.source_path = "notes/a\x1b[2J\nb\t\u0085.md";
    row.chunk.chunk_text = "text";
    print_chunk_row(out, "c1", row, "score=1.000");
    EXPECT_EQ(out.str(),
              "  · [raw] a\\x1b[2J  (score=1.000)\n"
              "    notes/a\\x1b[2J\\nb\\t\\u{85}.md | \n    text…\n");
}

// Two hits with hand-set counts, shared by the text and JSON tests. The report derives some
// figures: 45 fused less 5 filtered is the 40 kept, and 40 less 30 gives "remaining 10". The final
// 2 is not 10 less 3, so it has to come from final_count. Changing a number here means changing
// the expected text in both tests.
RetrievalResult sample_result() {
    RetrievalResult r;
    r.plan.require = {"RAG"};
    r.vector_count = 40;
    r.bm25_count = 12;
    r.fused_count = 45;
    r.after_filter = 40;
    r.dropped_by_filter = 5;
    r.dropped_by_tags = 2;
    r.dropped_by_relevance = 30;
    r.dropped_by_diversity = 3;
    r.final_count = 2;
    r.evidence = retrieval::EvidenceStrength::WeakEvidence;
    RetrievalHit a;
    a.chunk_id = "c1";
    a.source_title = "混合检索";
    // The backslash is deliberate: the text report prints the path as stored, while the JSON
    // writes it with a forward slash.
    a.source_path = "notes\\hybrid.md";
    a.source_type = "note";
    a.knowledge_stage = domain::KnowledgeStage::Opinion;
    a.heading_path = "Why > BM25";
    // Five characters but 13 bytes in UTF-8, so the JSON "chars" value of 5 proves that characters
    // are counted, the line break included.
    a.chunk_text = "混合\n检索";
    a.vector_distance = 0.5f;
    a.rrf = 0.0163934;
    a.score = 0.02;
    // This hit leaves stage and heading at their defaults, which gives the [raw] label, no heading
    // line in the report and a null heading in the JSON.
    RetrievalHit b;
    b.chunk_id = "c2";
    b.source_title = "B";
    b.source_path = "b.md";
    b.source_type = "journal";
    b.chunk_text = "plain";
    b.bm25_score = 31.25f;
    b.vector_distance = 1.5f;
    b.rrf = 0.01;
    b.score = 0.01;
    r.hits = {a, b};
    return r;
}

TEST(RetrieveReport, ExactLines) {
    RetrievalResult r = sample_result();
    std::ostringstream out;
    // The spaces around and inside the query must be echoed unchanged.
    print_retrieve_report(out, " 混合 检索 ", r);
    EXPECT_EQ(out.str(),
              "query   :  混合 检索 \n"
              "plan    : view=all  mode=factual  stage=no boost  exact=RAG\n"
              "recall  : vector=40  bm25=12  fused=45\n"
              "filter  : hard-filter dropped 5 (tags 2) -> kept 40\n"
              "floor   : dropped 30 -> remaining 10\n"
              "diversity: dropped 3 -> final 2 chunks\n"
              "evidence: weak_evidence\n"
              "\n"
              "· [opinion] 混合检索  (vec=0.500 bm25=- rrf=0.01639 final=0.02000)\n"
              "  notes\\hybrid.md\n"
              "  heading: Why > BM25\n"
              "  混合 检索…\n"
              "· [raw] B  (vec=1.500 bm25=31.25 rrf=0.01000 final=0.01000)\n"
              "  b.md\n"
              "  plain…\n");

    // These fields were zero or empty in the first report, and their lines were absent there. With
    // the hits cleared, the printed counts of 2 cannot come from the hit list.
    r.reranked = 2;
    r.expanded = 3;
    r.context = "[S1]\nctx";
    r.sources.resize(2);
    r.hits.clear();
    std::ostringstream more;
    print_retrieve_report(more, "q", r);
    const std::string text = more.str();
    EXPECT_NE(text.find("diversity: dropped 3 -> final 2 chunks\n"
                        "rerank  : reranked 2 (bounded multiplicative boost)\n"
                        "expand  : pulled in 3 adjacent chunks (not counted in the final 2)\n"
                        "evidence: weak_evidence\n\n"
                        "\n---- Context Packing (2 chunks sent to the LLM) ----\n[S1]\nctx\n"),
              std::string::npos)
        << text;
}

TEST(AskReport, CitedTitlesHaveControlCharactersEscaped) {
    services::AnswerResult r;
    r.question = "q";
    r.answer_kind = services::AnswerKind::Answered;
    r.evidence = retrieval::EvidenceStrength::Found;
    r.answer = "yes [1]";
    retrieval::ContextSource source;
    source.source_id = "S1";
    source.source_title = "a\nb\x1b[2J";
    r.sources = {source};
    // S9 has no entry in sources, so its title prints as a dash and the citation is still listed
    // instead of being lost.
    r.citations = {{"S1", "c1", 1}, {"S9", "c9", 2}};
    std::ostringstream out;
    print_ask_report(out, r);
    EXPECT_NE(out.str().find("  [1] a\\nb\\x1b[2J ← S1 (c1)\n  [2] - ← S9 (c9)\n"),
              std::string::npos)
        << out.str();
}

TEST(AskReport, AnswerAndErrorReachTheTerminalEscaped) {
    using namespace std::string_literals;
    // The s suffix on the literals keeps the embedded NUL: without it, the conversion to
    // std::string would stop there and the rest of the answer would never be tested.
    const struct {
        std::string answer;
        std::string error;
        std::string shown;
    } cases[] = {
        // The answer keeps its layout; everything else that drives a terminal is escaped.
        {"one\n\ttwo \x1b[2J\a\r\0end\x7f\u0085"s, "",
         "answer  :\none\n\ttwo \\x1b[2J\\x07\\r\\x00end\\x7f\\u{85}\n"},
        // An error stays on its one line.
        {"", "LLM HTTP 500: boom\n\x1b]0;title\x07\tx"s,
         "error   : LLM HTTP 500: boom\\n\\x1b]0;title\\x07\\tx\n"},
        // Ill-formed bytes become U+FFFD.
        {"a\xff b", "", "answer  :\na\uFFFD b\n"},
    };
    for (const auto& c : cases) {
        services::AnswerResult r;
        r.question = "q";
        r.answer = c.answer;
        // An empty error in the table means that none is assigned, so those cases print the
        // answer.
        if (!c.error.empty())
            r.error = c.error;
        std::ostringstream out;
        print_ask_report(out, r);
        EXPECT_NE(out.str().find(c.shown), std::string::npos) << out.str();
        // The search above proves only that the escaped form is present; this one proves that no
        // raw escape byte is left anywhere in the report.
        EXPECT_EQ(out.str().find('\x1b'), std::string::npos) << out.str();
    }
}

TEST(RetrieveJson, EnvelopeMembersAndValueRules) {
    RetrievalResult r = sample_result();
    // A start before 1970 is negative, and the JSON must carry it as a plain number rather than as
    // a date.
    r.plan.time_range = retrieval::TimeRange{-5, 7};
    const nlohmann::json doc = retrieve_json("q \"x\"", "Reference material", r);
    EXPECT_EQ(doc["schema"], "lorvane/cli/1");
    EXPECT_EQ(doc["kind"], "retrieve");
    EXPECT_EQ(doc["query"], "q \"x\"");
    EXPECT_EQ(doc["view"], "Reference material");
    EXPECT_EQ(doc["evidence"], "weak_evidence");
    EXPECT_EQ(doc["evidence_zh"], "弱");
    // Comparing parsed values makes spacing and member order irrelevant here; the layout is pinned
    // by the full text at the end of this test.
    EXPECT_EQ(doc["plan"], nlohmann::json::parse(R"({"answer_mode":"factual","exact_terms":["RAG"],
        "stage_preference":"None","time_range":{"end_ms":7,"start_ms":-5}})"));
    EXPECT_EQ(doc["counts"], nlohmann::json::parse(R"({"after_filter":40,"bm25":12,
        "dropped_by_diversity":3,"dropped_by_filter":5,"dropped_by_relevance":30,"final":2,
        "fused":45,"vector":40})"));
    ASSERT_EQ(doc["sources"].size(), 2u);
    const nlohmann::json& a = doc["sources"][0];
    EXPECT_EQ(a["n"], 1);
    EXPECT_EQ(a["path"], "notes/hybrid.md");
    EXPECT_EQ(a["chars"], 5);
    EXPECT_EQ(a["heading"], "Why > BM25");
    // A missing score is null, not 0, so a reader can tell "not found by this search" from a low
    // score.
    EXPECT_EQ(a["bm25"], nullptr);
    // Similarity is 1 minus the vector distance, here 1 - 0.5. For the second hit 1 - 1.5 would be
    // -0.5, which is raised to 0.
    EXPECT_EQ(a["similarity"], 0.5);
    EXPECT_EQ(a["stage"], "opinion");
    EXPECT_EQ(a["type"], "note");
    const nlohmann::json& b = doc["sources"][1];
    EXPECT_EQ(b["heading"], nullptr);
    EXPECT_EQ(b["similarity"], 0.0);  // a distance above 1
    EXPECT_EQ(b["bm25"], 31.25);

    // Sorted members at every depth, and nulls kept.
    const std::string text = to_pretty_json(retrieve_json("q", "All", RetrievalResult{}));
    // An empty result must still give every member, so consumers can rely on the shape. The text
    // ends at the closing brace, with no newline.
    EXPECT_EQ(text,
              "{\n"
              "  \"counts\": {\n"
              "    \"after_filter\": 0,\n"
              "    \"bm25\": 0,\n"
              "    \"dropped_by_diversity\": 0,\n"
              "    \"dropped_by_filter\": 0,\n"
              "    \"dropped_by_relevance\": 0,\n"
              "    \"final\": 0,\n"
              "    \"fused\": 0,\n"
              "    \"vector\": 0\n"
              "  },\n"
              "  \"evidence\": \"no_evidence\",\n"
              "  \"evidence_zh\": \"无\",\n"
              "  \"kind\": \"retrieve\",\n"
              "  \"plan\": {\n"
              "    \"answer_mode\": \"factual\",\n"
              "    \"exact_terms\": [],\n"
              "    \"stage_preference\": \"None\",\n"
              "    \"time_range\": null\n"
              "  },\n"
              "  \"query\": \"q\",\n"
              "  \"schema\": \"lorvane/cli/1\",\n"
              "  \"sources\": [],\n"
              "  \"view\": \"All\"\n"
              "}");
}

}  // namespace
}  // namespace lorvane::report
