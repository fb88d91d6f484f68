#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "domain/enums.hpp"
#include "retrieval/records.hpp"

// The fixed texts the answer step speaks to the LLM with, and the small choices around
// them. Everything here is a pure function: no state, no input or output, no failure.
//
// The language rule is the same everywhere: a code selects English exactly when it is
// two characters equal to "en" in any ASCII case; every other code, and none, selects
// Chinese.
namespace lorvane::prompt {

// Whether the code selects English.
bool selects_english(const std::optional<std::string>& code);

// "en" for a text with an ASCII letter and no CJK ideograph; none otherwise (Chinese).
std::optional<std::string> detect_answer_language(std::string_view text);

// The fixed reply when the knowledge base holds no evidence.
std::string no_evidence_reply(const std::optional<std::string>& code);

// The rules, the output requirements and the intent's own line (19 lines, no final line
// feed).
std::string system_prompt_rules(domain::Intent intent);

// The rules followed by the output-language block; ends with a line feed.
std::string build_system_prompt(domain::Intent intent, const std::optional<std::string>& code);

// The user message: the evidence note, the context between its marker lines, the
// question as asked, and the hint when there is one.
std::string evidence_prompt_note(std::string_view question, std::string_view context,
                                 retrieval::EvidenceStrength evidence,
                                 const std::optional<std::string>& hint);

struct TermHint {
    std::string expanded;             // the question, widened by the glossary's terms
    std::optional<std::string> hint;  // the glossary's hint line, when a trigger occurs
};

// The built-in glossary applied to a question.
TermHint term_hint_prompt(std::string_view question);

// Whether the answer, fully lower-cased, holds one of the refusal phrases.
bool looks_like_refusal(std::string_view answer);

}  // namespace lorvane::prompt
