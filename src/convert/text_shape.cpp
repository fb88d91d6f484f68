/*
 * Tidies a text's blank lines and line ends in one pass: each line is cut out, trimmed at its end
 * and appended, while a flag remembers whether the line before was blank.
 */
#include "convert/text_shape.hpp"

#include "domain/utf8.hpp"

namespace lorvane::convert {

std::string collapse_blank_lines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool previous_blank = false;
    bool first = true;
    // Unlike for_each_line, every "\n" here separates two lines: a trailing empty line
    // is blank and trimmed away below anyway.
    std::size_t start = 0;
    while (true) {
        std::size_t end = text.find('\n', start);
        const bool last = end == std::string_view::npos;
        std::string_view line = text.substr(start, (last ? text.size() : end) - start);
        if (!last && !line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        const std::string_view kept = domain::utf8::trim_end(line);
        if (kept.empty()) {
            if (!previous_blank || first) {
                out += '\n';
            }
            previous_blank = true;
        } else {
            out.append(kept);
            out += '\n';
            previous_blank = false;
        }
        first = false;
        if (last) {
            break;
        }
        start = end + 1;
    }
    // The loop ends every line with "\n", so this trim also drops the last one: "a \n\n\nb" builds
    // "a\n\nb\n" and comes back as "a\n\nb".
    return std::string(domain::utf8::trim(out));
}

}  // namespace lorvane::convert
