#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "services/chat_service.hpp"

// What ask_kb tells the agent about one answer.
namespace lorvane::mcp {

// The answer language for the engine: detected from the question when `lang` is absent,
// empty or exactly "auto", else `lang` as sent.
std::optional<std::string> ask_language(const std::optional<std::string>& lang,
                                        std::string_view question);

// The tokens the answer spent, prompt plus completion, in 64 bits; 0 without usage.
std::uint64_t spent_tokens(const services::AnswerResult& answer);

// The question, the result kind with the evidence, the degrade note, the answer, the
// numbered sources and the removed citation markers.
std::string ask_report_text(const services::AnswerResult& answer);

}  // namespace lorvane::mcp
