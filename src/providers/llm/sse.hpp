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
    // nothing is read once the end marker has been seen.
    std::vector<std::string> push(std::string_view bytes);

    // Whether the "[DONE]" marker has arrived.
    bool done() const { return done_; }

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
};

}  // namespace lorvane::providers::llm
