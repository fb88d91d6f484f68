/*
 * Makes outside text printable in a report by decoding it one code point at a time and replacing
 * control characters with visible escapes. Both public functions run the same loop and differ only
 * in the layout they pass.
 */
#include "report/shown_text.hpp"

#include <fmt/format.h>

#include "domain/utf8.hpp"

namespace lorvane::report {

namespace {

enum class Layout { Escaped, Kept };

std::string shown(std::string_view name, Layout layout) {
    // Repairing the text first lets the loop decode well-formed UTF-8, where pos - start is the
    // byte length of the character to copy.
    const std::string valid = domain::utf8::to_valid(name);
    std::string out;
    out.reserve(valid.size());
    for (std::size_t pos = 0; pos < valid.size();) {
        const std::size_t start = pos;
        const char32_t cp = domain::utf8::decode(valid, pos);
        // Kept has to be tested first, or the branches below would escape the line feed and tab.
        if (layout == Layout::Kept && (cp == U'\n' || cp == U'\t')) {
            out.append(valid, start, pos - start);
        } else if (cp == U'\n') {
            out += "\\n";
        } else if (cp == U'\r') {
            out += "\\r";
        } else if (cp == U'\t') {
            out += "\\t";
        } else if (cp < 0x20 || cp == 0x7F) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
        } else if (cp >= 0x80 && cp <= 0x9F) {
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(cp));
        } else {
            out.append(valid, start, pos - start);
        }
    }
    return out;
}

}  // namespace

std::string shown_name(std::string_view name) {
    return shown(name, Layout::Escaped);
}

std::string shown_text(std::string_view text) {
    return shown(text, Layout::Kept);
}

}  // namespace lorvane::report
