#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "providers/llm/provider.hpp"

// The JSON bodies of both wire styles.
namespace lorvane::providers::llm {

class LlmClient;

// A MiniMax-M3 model other than M3.1, after trimming: the models that take the
// reasoning switch-off.
bool takes_thinking_switch(std::string_view model);

// The request body. Keys are sorted, as the endpoints see them on the wire.
nlohmann::json build_llm_body(const LlmClient& client, const LlmRequest& request, bool stream);

// The body as sent: compact, with any invalid UTF-8 replaced.
std::string write_json(const nlohmann::json& value);

// A non-streamed reply. Throws AppError Provider when the text is missing.
LlmResponse parse_llm_response(const LlmClient& client, const nlohmann::json& reply);

// A token count: a non-negative JSON integer keeps its low 32 bits; anything else,
// or nothing, reads 0.
std::uint32_t token_count(const nlohmann::json& object, std::string_view key);

}  // namespace lorvane::providers::llm
