/*
 * Turns CSV bytes into a Markdown table in one pass over the lines. The bytes are first made valid
 * UTF-8, then each line is split and its fields cleaned and escaped. The header row also reports
 * its field count, which sets the width of the separator row; later rows keep their own number of
 * fields.
 */
#include "convert/csv_table.hpp"

#include <vector>

#include "convert/text_shape.hpp"
#include "domain/utf8.hpp"

namespace lorvane::convert {

namespace {

// Strips every quote at either end, not just one pair, and leaves inner ones: `"a|b"` becomes
// `a\|b`.
std::string field_text(std::string_view raw) {
    std::string_view field = domain::utf8::trim(raw);
    while (field.starts_with('"')) {
        field.remove_prefix(1);
    }
    while (field.ends_with('"')) {
        field.remove_suffix(1);
    }
    std::string out;
    for (const char c : field) {
        if (c == '|') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

void append_row(std::string& out, std::string_view line, std::size_t* fields) {
    out += "| ";
    std::size_t count = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = line.find(',', start);
        out += count == 0 ? "" : " | ";
        // A trailing comma yields a last empty field: "a," is two fields, and an empty line is
        // one.
        out += field_text(
            line.substr(start, comma == std::string_view::npos ? line.npos : comma - start));
        ++count;
        if (comma == std::string_view::npos) {
            break;
        }
        start = comma + 1;
    }
    out += " |\n";
    if (fields != nullptr) {
        *fields = count;
    }
}

}  // namespace

std::string csv_to_markdown(std::string_view bytes) {
    const std::string text = domain::utf8::to_valid(bytes);
    std::string out;
    std::size_t lines = 0;
    for_each_line(text, [&](std::string_view line) {
        if (lines == 0) {
            std::size_t fields = 0;
            append_row(out, line, &fields);
            out += "| ";
            for (std::size_t i = 0; i < fields; ++i) {
                out += i == 0 ? "---" : " | ---";
            }
            out += " |\n";
        } else {
            append_row(out, line, nullptr);
        }
        // The header counts too, so at most 299 rows follow it.
        return ++lines < kMaxCsvLines;
    });
    return collapse_blank_lines(out);
}

}  // namespace lorvane::convert
