#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config_store/derived.hpp"
#include "providers/llm/provider.hpp"
#include "providers/llm/think.hpp"

namespace lorvane::providers::llm {

// Reads the event stream of one streamed call: collects every text delta, the model
// name and the token usage, and turns the deltas into visible pieces.
class SseParser {
  public:
    SseParser(std::string fallback_model, config_store::LlmApiStyle style);

    // The visible pieces that these bytes complete, in order. Only whole lines are read;
    // nothing is read once the end or an error event has been seen.
    std::vector<std::string> push(std::string_view bytes);

    // Whether the stream's end event has arrived: "[DONE]", or an Anthropic stream's
    // message_stop.
    bool done() const { return done_; }
    // The endpoint's own message when it sent an error event; nothing is read after one.
    const std::optional<std::string>& error() const { return error_; }
    // Whether any "data:" line arrived, so that the body was an event stream at all.
    bool saw_data() const { return saw_data_; }

    // The answer: every delta once, reasoning removed. Held-back text is discarded.
    LlmResponse finish() const;

  private:
    void read_event(std::string_view payload, std::vector<std::string>& pieces);

    std::string fallback_model_;
    config_store::LlmApiStyle style_;
    std::string line_buffer_;
    std::string transcript_;
    ThinkFilter filter_;
    std::optional<std::string> model_;
    std::optional<LlmUsage> usage_;
    bool done_ = false;
    bool saw_data_ = false;
    std::optional<std::string> error_;
};

}  // namespace lorvane::providers::llm
