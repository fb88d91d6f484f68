#pragma once

#include <string>
#include <string_view>

// Models that reason aloud wrap that text in "<think...>" ... "</think...>"; none of it
// is ever shown or kept.
namespace lorvane::providers::llm {

// The complete text without reasoning blocks, trimmed. An unclosed block hides
// everything after its opening tag.
std::string strip_think_tags(std::string_view text);

// Hides reasoning blocks from text that arrives in pieces, holding back anything that
// may still turn into a tag.
class ThinkFilter {
  public:
    // The part of the text so far that may be shown now; possibly empty.
    std::string push(std::string_view delta);

  private:
    std::string pending_;
    bool in_think_ = false;
};

}  // namespace lorvane::providers::llm
