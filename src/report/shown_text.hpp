#pragma once

#include <string>
#include <string_view>

namespace lorvane::report {

// A name from the file system as a text report shows it: every control character (C0,
// DEL and C1) written as an escape, "\n", "\t", "\x1b" or "\u{85}", so that a file name can
// neither split a report's line nor send the terminal a sequence. Ill-formed UTF-8 becomes
// U+FFFD.
std::string shown_name(std::string_view name);

// A text of many lines from outside (an LLM's answer) as a report shows it: escaped as
// shown_name does, except that line feeds and tabs stay as they are.
std::string shown_text(std::string_view text);

}  // namespace lorvane::report
