#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// The MCP server's JSON: messages in, replies and log lines out. Objects are maps sorted by
// key, so every object is written with its members in ascending byte order at every depth.
namespace lorvane::mcp {

// Deeper messages are refused: copying and writing a value recurse once per level.
inline constexpr std::size_t kMaxMessageDepth = 128;

// Exactly one is set: the value, or the parser's description of why the text is not one
// JSON value (with its line and column where the parser knows them).
struct ParsedMessage {
    std::optional<nlohmann::json> value;
    std::string error;
};

// The whole text must be one JSON value, nested at most kMaxMessageDepth levels. A message's
// "id" written as a number with a fraction, an exponent or more digits than 64 bits hold
// is kept as its text (a raw number), so that the reply names the very id the client sent.
ParsedMessage parse_message(std::string_view text);

// The compact text of a value: no blanks or line breaks, members in key order, a
// non-finite number as null, ill-formed UTF-8 in a string replaced by U+FFFD, a raw
// number as it was written. A float put into a value is already widened to a double.
// Never throws on content.
std::string to_compact_json(const nlohmann::json& value);

}  // namespace lorvane::mcp
