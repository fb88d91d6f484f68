#pragma once

#include <string>
#include <string_view>

// The text clean-ups every reading of the converter ends with.
namespace lorvane::convert {

// Runs of blank lines become one empty line, trailing white space goes, every line ends
// with "\n", and the whole is trimmed (so the first line loses its indent too).
std::string collapse_blank_lines(std::string_view text);

// The lines of a text split at "\n", one "\r" before it dropped; a final line ending adds
// no line.
template <class F>
void for_each_line(std::string_view text, F&& visit) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        const bool last = end == std::string_view::npos;
        if (last) {
            end = text.size();
        }
        std::string_view line = text.substr(start, end - start);
        if (!last && !line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (!visit(line)) {
            return;
        }
        start = end + 1;
    }
}

}  // namespace lorvane::convert
