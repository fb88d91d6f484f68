/*
 * Turns the raw bytes of a streamed LLM reply into showable text and a final answer. push buffers
 * bytes, cuts them into lines and gives "data:" payloads to read_event, which records an error,
 * the end, the model, the usage or a text delta. A delta goes both into the transcript and through
 * the think filter, whose output push returns. finish then builds the response from the
 * transcript, not from those pieces.
 */
#include "providers/llm/sse.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "domain/utf8.hpp"
#include "providers/llm/charset.hpp"
#include "providers/llm/wire.hpp"

namespace lorvane::providers::llm {

using nlohmann::json;

namespace {

// The count under `key`, or under `fallback` when `key` is absent.
std::uint32_t count_either(const json& usage, std::string_view key, std::string_view fallback) {
    // Presence decides, not value: {"prompt_tokens": null, "input_tokens": 9} reads 0, because the
    // first key exists.
    if (usage.is_object() && !usage.contains(key)) {
        return token_count(usage, fallback);
    }
    return token_count(usage, key);
}

// The result points into `event` and must not outlive it. A path that cannot be followed reads as
// missing instead of throwing.
const json* member_at(const json& event, const char* pointer) {
    try {
        const json::json_pointer ptr(pointer);
        return event.contains(ptr) ? &event.at(ptr) : nullptr;
    } catch (const json::exception&) {
        return nullptr;
    }
}

// The endpoint's message of an error event: OpenAI-compatible servers send an object
// with an "error" member, Anthropic's stream an event of type "error" with one.
std::optional<std::string> error_message(const json& event) {
    if (!event.is_object()) {
        return std::nullopt;
    }
    const bool typed_error = event.value("type", json()) == "error";
    const auto error = event.find("error");
    // A null "error" counts as absent, so an ordinary chunk that carries "error": null is still
    // read for its text.
    if (error == event.end() || error->is_null()) {
        return typed_error ? std::optional<std::string>(event.dump()) : std::nullopt;
    }
    if (error->is_string()) {
        return error->get<std::string>();
    }
    if (const auto message = error->find("message");
        error->is_object() && message != error->end() && message->is_string()) {
        return message->get<std::string>();
    }
    return error->dump();
}

bool is_message_stop(const json& event) {
    return event.is_object() && event.value("type", json()) == "message_stop";
}

}  // namespace

SseParser::SseParser(std::string fallback_model, config_store::LlmApiStyle style)
    : fallback_model_(std::move(fallback_model)), style_(style) {}

std::vector<std::string> SseParser::push(std::string_view bytes) {
    std::vector<std::string> pieces;
    if (done_ || error_) {
        return pieces;
    }
    line_buffer_.append(bytes);
    std::size_t start = 0;
    // Text after the last line feed stays in line_buffer_ for the next call. Decoding whole lines
    // also means that a multi-byte character split between two calls is joined before utf8_lossy
    // sees it.
    for (std::size_t lf; (lf = line_buffer_.find('\n', start)) != std::string::npos;) {
        std::string line = utf8_lossy(std::string_view(line_buffer_).substr(start, lf - start));
        start = lf + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) {
            line.pop_back();
        }
        if (line.size() < 5 || !line.starts_with("data:")) {
            continue;
        }
        saw_data_ = true;
        const std::string_view payload = domain::utf8::trim(std::string_view(line).substr(5));
        // This must come before JSON parsing: "[DONE]" is not valid JSON, so read_event would skip
        // it and done_ would stay false.
        if (payload == "[DONE]") {
            done_ = true;
            break;
        }
        read_event(payload, pieces);
        if (done_ || error_) {
            break;
        }
    }
    line_buffer_.erase(0, start);
    return pieces;
}

void SseParser::read_event(std::string_view payload, std::vector<std::string>& pieces) {
    if (payload.empty()) {
        return;
    }
    const json event = json::parse(payload, nullptr, false);
    if (event.is_discarded()) {
        return;
    }
    // Assigns on every parsed event. No earlier error can be overwritten with nullopt, because
    // push stops reading once error_ is set.
    if ((error_ = error_message(event))) {
        return;
    }
    if (style_ == config_store::LlmApiStyle::Anthropic && is_message_stop(event)) {
        done_ = true;
        return;
    }
    if (event.is_object()) {
        if (const auto it = event.find("model"); !model_ && it != event.end() && it->is_string()) {
            model_ = it->get<std::string>();
        }
        if (const auto it = event.find("usage"); it != event.end()) {
            const std::uint32_t prompt = count_either(*it, "prompt_tokens", "input_tokens");
            const std::uint32_t completion =
                count_either(*it, "completion_tokens", "output_tokens");
            // Usage may come in several events, so each count keeps its maximum: 25/1 followed by
            // 0/40 gives 25/40. When both counts are 0, usage_ stays unset rather than reporting
            // zeros.
            if (prompt != 0 || completion != 0) {
                LlmUsage& usage = usage_ ? *usage_ : usage_.emplace();
                usage.prompt_tokens = std::max(usage.prompt_tokens, prompt);
                usage.completion_tokens = std::max(usage.completion_tokens, completion);
            }
        }
    }
    const json* delta = member_at(event, style_ == config_store::LlmApiStyle::Anthropic
                                             ? "/delta/text"
                                             : "/choices/0/delta/content");
    if (!delta || !delta->is_string()) {
        return;
    }
    const std::string& text = delta->get_ref<const std::string&>();
    // The transcript keeps the raw delta, reasoning included; filter_ may return nothing while it
    // holds text back or hides it.
    transcript_ += text;
    if (std::string visible = filter_.push(text); !visible.empty()) {
        pieces.push_back(std::move(visible));
    }
}

// A trailing "<th" that filter_ still holds is part of this text, although push never returned it.
LlmResponse SseParser::finish() const {
    return LlmResponse{strip_think_tags(transcript_), model_.value_or(fallback_model_), usage_};
}

}  // namespace lorvane::providers::llm
