/*
 * Translates between the program's request and response types and the JSON of the two wire styles.
 * build_llm_body picks the layout from the client's style, and write_json turns a body into text.
 * parse_llm_response goes the other way for a complete reply, finding the text by JSON pointer and
 * stripping its reasoning. token_count is the shared, tolerant reader of usage numbers.
 */
#include "providers/llm/wire.hpp"

#include <fmt/format.h>

#include "domain/error.hpp"
#include "domain/utf8.hpp"
#include "providers/llm/client.hpp"
#include "providers/llm/think.hpp"

namespace lorvane::providers::llm {

using nlohmann::json;

namespace {

json message_object(std::string_view role, std::string_view content) {
    return json{{"content", content}, {"role", role}};
}

// Ignores case and looks at the whole URL, so the word counts in the path as well as in the host.
bool contains_minimax(const std::string& base_url) {
    return domain::utf8::ascii_lower(base_url).find("minimax") != std::string::npos;
}

bool sends_thinking_switch(const LlmClient& client) {
    return client.style() == config_store::LlmApiStyle::OpenAi &&
           contains_minimax(client.base_url()) && client.disable_thinking() &&
           takes_thinking_switch(client.model());
}

// The 32-bit value widened, so 0.2f travels as 0.20000000298023224.
json temperature(float value) {
    return static_cast<double>(value);
}

}  // namespace

bool takes_thinking_switch(std::string_view model) {
    // The match is by prefix and case-sensitive: "MiniMax-M3-x" qualifies, while "minimax-m3" and
    // "MiniMax-M3.1-x" do not.
    model = domain::utf8::trim(model);
    return model.starts_with("MiniMax-M3") && !model.starts_with("MiniMax-M3.1");
}

json build_llm_body(const LlmClient& client, const LlmRequest& request, bool stream) {
    json body = json::object();
    json messages = json::array();
    if (client.style() == config_store::LlmApiStyle::OpenAi) {
        // In this style the system text is an ordinary message and has to come first.
        if (request.system) {
            messages.push_back(message_object("system", *request.system));
        }
        for (const LlmMessage& m : request.messages) {
            messages.push_back(message_object(m.role, m.content));
        }
        if (request.max_tokens) {
            body["max_tokens"] = *request.max_tokens;
        }
        body["stream"] = stream;
        // Asks for token usage within the stream, where SseParser picks it up.
        if (stream && contains_minimax(client.base_url())) {
            body["stream_options"] = json{{"include_usage", true}};
        }
        if (sends_thinking_switch(client)) {
            body["thinking"] = json{{"type", "disabled"}};
        }
    } else {
        // Here system text travels only in the top-level "system" member. Messages with the role
        // "system" are left out, not merged into it.
        for (const LlmMessage& m : request.messages) {
            if (m.role != "system") {
                messages.push_back(message_object(m.role, m.content));
            }
        }
        // The Anthropic API requires max_tokens, so a default is sent when the request names none.
        body["max_tokens"] = request.max_tokens.value_or(2048);
        if (stream) {
            body["stream"] = true;
        }
        if (request.system) {
            body["system"] = *request.system;
        }
    }
    body["messages"] = std::move(messages);
    body["model"] = client.model();
    body["temperature"] = temperature(request.temperature);
    return body;
}

std::string write_json(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::uint32_t token_count(const json& object, std::string_view key) {
    if (!object.is_object()) {
        return 0;
    }
    const auto it = object.find(key);
    // The parser stores non-negative integers as unsigned, so -3, 12.0 and "12" all read 0.
    if (it == object.end() || !it->is_number_unsigned()) {
        return 0;
    }
    // 4294967297 becomes 1.
    return static_cast<std::uint32_t>(it->get<std::uint64_t>());
}

LlmResponse parse_llm_response(const LlmClient& client, const json& reply) {
    const bool openai = client.style() == config_store::LlmApiStyle::OpenAi;
    const json::json_pointer pointer(openai ? "/choices/0/message/content" : "/content/0/text");
    const json* text = nullptr;
    try {
        if (reply.contains(pointer)) {
            text = &reply.at(pointer);
        }
    } catch (const json::exception&) {
        // A pointer through a non-container: the member is missing.
    }
    if (!text || !text->is_string()) {
        const char* what = openai
                               ? "OpenAI-compatible response is missing choices[0].message.content"
                               : "Anthropic response is missing content[0].text";
        // The whole reply goes into the message, so the text passes through client.scrub first.
        throw domain::AppError::provider(
            client.scrub(fmt::format("{}: {}", what, write_json(reply))));
    }

    LlmResponse response;
    response.text = strip_think_tags(text->get_ref<const std::string&>());
    const auto model = reply.is_object() ? reply.find("model") : reply.end();
    response.model =
        model != reply.end() && model->is_string() ? model->get<std::string>() : client.model();
    // Any "usage" member sets the field, even a null one, which gives 0/0. SseParser differs: it
    // leaves usage unset when both counts are 0.
    if (reply.is_object() && reply.contains("usage")) {
        const json& usage = reply["usage"];
        response.usage = LlmUsage{
            token_count(usage, openai ? "prompt_tokens" : "input_tokens"),
            token_count(usage, openai ? "completion_tokens" : "output_tokens"),
        };
    }
    return response;
}

}  // namespace lorvane::providers::llm
