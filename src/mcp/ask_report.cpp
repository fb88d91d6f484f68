/*
 * Turns an answer from the chat service into the plain text an agent reads, and settles two values
 * around it, the answer language and the token cost. The functions are independent and hold no
 * state. The report opens with question and result lines, and optional parts leave no empty
 * heading behind.
 */
#include "mcp/ask_report.hpp"

#include <fmt/format.h>

#include "mcp/search_hits.hpp"
#include "prompt/prompt.hpp"

namespace lorvane::mcp {

namespace {

std::string_view kind_text(services::AnswerKind kind) {
    switch (kind) {
        case services::AnswerKind::Answered:
            return "answered";
        case services::AnswerKind::Refused:
            return "not enough evidence in the knowledge base; refused";
        case services::AnswerKind::RetrievalOnly:
            return "no LLM configured; retrieval results below";
        case services::AnswerKind::LlmError:
            // LlmError leaves the switch for the final return, which also gives a value outside
            // the enum a text. Without a default label, compilers can warn when a new kind is not
            // handled.
            break;
    }
    return "the LLM call failed; degraded to retrieval results";
}

}  // namespace

std::optional<std::string> ask_language(const std::optional<std::string>& lang,
                                        std::string_view question) {
    if (!lang || lang->empty() || *lang == "auto") {
        return prompt::detect_answer_language(question);
    }
    return lang;
}

std::uint64_t spent_tokens(const services::AnswerResult& answer) {
    if (!answer.usage) {
        return 0;
    }
    // The first count is widened before the addition, so the sum is made in 64 bits.
    return std::uint64_t{answer.usage->prompt_tokens} + answer.usage->completion_tokens;
}

std::string ask_report_text(const services::AnswerResult& answer) {
    std::string out = fmt::format("question: {}\n", answer.question);
    out += fmt::format("result: {} (evidence {})\n", kind_text(answer.answer_kind),
                       evidence_label(answer.evidence));
    if (answer.degrade_reason) {
        out += fmt::format("note: {}\n", *answer.degrade_reason);
    }
    out += fmt::format("\n{}\n", answer.answer);
    if (!answer.sources.empty()) {
        out += "\nsources:\n";
        for (std::size_t i = 0; i < answer.sources.size(); ++i) {
            // Numbering starts at 1, so sources[0] is printed as [1].
            out += fmt::format("  [{}] {} ({})\n", i + 1, answer.sources[i].source_title,
                               answer.sources[i].source_path);
        }
    }
    if (!answer.invalid_citations.empty()) {
        out += fmt::format(
            "\nnote: the model cited non-existent markers {}; the backend removed them.\n",
            fmt::join(answer.invalid_citations, " "));
    }
    return out;
}

}  // namespace lorvane::mcp
