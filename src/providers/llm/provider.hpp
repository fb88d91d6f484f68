#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "runtime/channel.hpp"

namespace lorvane::providers::llm {

struct LlmMessage {
    std::string role;
    std::string content;
};

struct LlmRequest {
    std::vector<LlmMessage> messages;
    std::optional<std::string> system;
    std::optional<std::uint32_t> max_tokens;
    float temperature = 0.0f;
    // A caller that stops waiting asks for the call to end; the client then aborts its
    // transfer and fails. The default token never asks.
    std::stop_token stop;
};

struct LlmUsage {
    std::uint32_t prompt_tokens = 0;
    std::uint32_t completion_tokens = 0;

    bool operator==(const LlmUsage&) const = default;
};

struct LlmResponse {
    // Reasoning blocks removed, trimmed.
    std::string text;
    // The model the endpoint named, or the client's own.
    std::string model;
    std::optional<LlmUsage> usage;
};

// Where live text goes while a streamed answer arrives.
using TextSink = runtime::Sender<std::string>;

// An LLM endpoint. Implementations are immutable and safe to share across threads; each
// call is one HTTP request, never retried. Failures are AppError Provider.
class LlmProvider {
  public:
    virtual ~LlmProvider() = default;

    // "openai-compatible" or "anthropic-compatible".
    virtual std::string name() const = 0;
    virtual std::string model() const = 0;
    virtual LlmResponse complete(LlmRequest request) const = 0;
    // Hands every visible piece of the answer to `sink` as it arrives (reasoning never
    // reaches it) and releases the sink when the call ends.
    virtual LlmResponse complete_stream(LlmRequest request, std::optional<TextSink> sink) const = 0;
};

}  // namespace lorvane::providers::llm
