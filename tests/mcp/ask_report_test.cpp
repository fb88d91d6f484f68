/*
 * Checks the plain-text report built from an answer, along with two small helpers that choose the
 * reply language and add up token usage. The report is compared as exact text, so section order,
 * blank lines and wording are all fixed by these tests. The answers are filled in by hand, and no
 * model or store is involved.
 */
#include <string>

#include <gtest/gtest.h>

#include "mcp/ask_report.hpp"

namespace lorvane::mcp {
namespace {

retrieval::ContextSource source(std::string title, std::string path) {
    retrieval::ContextSource s;
    s.source_title = std::move(title);
    s.source_path = std::move(path);
    return s;
}

TEST(AskReport, FullAndBareReports) {
    services::AnswerResult answer;
    answer.question = "what is alpha?";
    answer.answer_kind = services::AnswerKind::RetrievalOnly;
    answer.evidence = retrieval::EvidenceStrength::Found;
    answer.degrade_reason = "LLM is not configured; returning retrieval results and sources only";
    answer.answer = "alpha is [1].";
    // The report numbers sources from 1 by their position here, which is what lets `[1]` in the
    // answer point at Alpha.
    answer.sources = {source("Alpha", "notes/a.md"), source("Beta", "notes/b.md")};
    answer.invalid_citations = {"S7", "S9"};
    EXPECT_EQ(ask_report_text(answer),
              "question: what is alpha?\n"
              "result: no LLM configured; retrieval results below (evidence strong)\n"
              "note: LLM is not configured; returning retrieval results and sources only\n"
              "\nalpha is [1].\n"
              "\nsources:\n"
              "  [1] Alpha (notes/a.md)\n"
              "  [2] Beta (notes/b.md)\n"
              "\nnote: the model cited non-existent markers S7 S9; the backend removed them.\n");

    // A fresh object leaves the degrade reason, sources and invalid citations unset, and the
    // report then drops those sections along with their blank lines.
    services::AnswerResult bare;
    bare.question = "q";
    bare.answer_kind = services::AnswerKind::Refused;
    bare.evidence = retrieval::EvidenceStrength::NoEvidence;
    bare.answer = "nothing";
    EXPECT_EQ(ask_report_text(bare),
              "question: q\nresult: not enough evidence in the knowledge base; refused (evidence "
              "none)\n\nnothing\n");
    bare.answer_kind = services::AnswerKind::LlmError;
    bare.evidence = retrieval::EvidenceStrength::WeakEvidence;
    // The weak evidence label brings its own parentheses, hence the doubled closing one.
    EXPECT_NE(ask_report_text(bare).find("result: the LLM call failed; degraded to retrieval "
                                         "results (evidence weak (partly relevant; verify))\n"),
              std::string::npos);
}

TEST(AskReport, LanguageAndTokens) {
    // A missing, empty or `auto` setting lets the question decide: the English one gives `en`, the
    // Chinese one gives no language.
    EXPECT_EQ(ask_language(std::nullopt, "what is this"), "en");
    EXPECT_EQ(ask_language("", "what is this"), "en");
    EXPECT_EQ(ask_language("auto", "what is this"), "en");
    EXPECT_EQ(ask_language("auto", "这是什么"), std::nullopt);
    // Any other value is passed through untouched, so the `auto` match is case-sensitive and
    // blanks are not trimmed.
    EXPECT_EQ(ask_language("Auto", "这是什么"), "Auto");
    EXPECT_EQ(ask_language(" en", "这是什么"), " en");

    services::AnswerResult answer;
    EXPECT_EQ(spent_tokens(answer), 0u);
    answer.usage = providers::llm::LlmUsage{UINT32_MAX, UINT32_MAX};
    // The sum is 8589934590; 32-bit addition would give 4294967294.
    EXPECT_EQ(spent_tokens(answer), 2ull * UINT32_MAX);  // no 32-bit wrap
}

}  // namespace
}  // namespace lorvane::mcp
