#pragma once

#include <string>
#include <string_view>

namespace lorvane::providers::llm {

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// A response body as UTF-8 text, decoded with the charset named in `content_type`
// (UTF-8 when none is named or the name is unknown); undecodable bytes become U+FFFD.
std::string decode_body(std::string_view bytes, std::string_view content_type);

}  // namespace lorvane::providers::llm
