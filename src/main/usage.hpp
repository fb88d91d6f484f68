#pragma once

#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace lorvane::main {

inline constexpr std::string_view kVersionLine = "lorvane " LORVANE_VERSION;

// The usage text, every line ending in a line break.
std::string usage_text();
void print_usage(std::ostream& out);

// The lines written when the required positional argument of `command` is missing; empty
// for commands that take none.
std::span<const std::string_view> positional_usage(std::string_view command);

// Writes the command's usage lines to standard error and gives the usage exit code, 2.
int refuse_with_usage(std::string_view command);

}  // namespace lorvane::main
