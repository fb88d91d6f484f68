#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace lorvane::report {

// The pretty JSON text of a value: two spaces per level, one member or element per line,
// ": " after each key, "{}" and "[]" for empty containers, members in the value's own
// (sorted) order. Doubles print in the shortest text that reads back to the same double;
// a non-finite number prints as null. Strings pass through unchanged except for the
// escapes JSON requires and ill-formed UTF-8, each sequence of which becomes U+FFFD. No
// final line break.
std::string to_pretty_json(const nlohmann::json& value);

}  // namespace lorvane::report
