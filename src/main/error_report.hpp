#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace lorvane::main {

// "Error: MESSAGE", then, when there are causes, an empty line, "Caused by:" and the
// causes outermost first: one cause indented by four spaces, several each numbered from 0
// in a field of five. Lines after the first of a multi-line cause keep its indentation.
// Ends with a line break.
std::string format_error_report(std::string_view message, const std::vector<std::string>& causes);

// The report of an error that ended a command: an AppError with its causes, any other
// exception by its message alone.
std::string error_report(const std::exception& error);

}  // namespace lorvane::main
