/*
 * Turns a JSON value tree into indented text by appending to one shared string. to_pretty_json
 * starts append_value at depth 0; scalars are written directly, while arrays and objects go to
 * append_container, which lays out brackets, commas and line breaks and calls back for the content
 * of each item. The callback re-enters append_value one level deeper, so the recursion goes as
 * deep as the value is nested. Object keys and string values share append_string, so both are
 * repaired and escaped alike.
 */
#include "report/json_text.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

#include <fmt/format.h>

#include "domain/utf8.hpp"

namespace lorvane::report {

namespace {

void append_string(std::string& out, std::string_view raw) {
    // A strict JSON reader refuses the whole document over one ill-formed byte.
    std::string repaired;
    // The view may end up pointing into `repaired`, so that string is declared outside the `if`
    // and must live until the loop below is done. Well-formed input is read in place without a
    // copy.
    std::string_view text = raw;
    if (!domain::utf8::is_valid(raw)) {
        repaired = domain::utf8::to_valid(raw);
        text = repaired;
    }
    out += '"';
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

void append_double(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // The shortest round-trip text of a double needs at most 24 characters, as in
    // -2.2250738585072014e-308, so the conversion cannot run out of room. to_chars writes no
    // terminating zero; the length comes from result.ptr.
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    out += text;
    // A whole double keeps a fraction, so it still reads back as a floating-point number.
    if (text.find_first_of(".e") == std::string_view::npos) {
        // 3.0 arrives as "3" and leaves as "3.0"; 1e22 arrives as "1e+22" and is left alone.
        out += ".0";
    }
}

void append_indent(std::string& out, int depth) {
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

// One element or member per line, indented one level deeper than the brackets.
template <class Range, class Write>
void append_container(std::string& out, const Range& range, int depth, char open, char close,
                      Write write) {
    // Comparing iterators works for an array and for the items() proxy of an object, which has no
    // empty().
    if (range.begin() == range.end()) {
        out += open;
        out += close;
        return;
    }
    out += open;
    out += '\n';
    bool first = true;
    for (const auto& item : range) {
        // The comma is written before every item but the first, so none trails the last one.
        if (!first) {
            out += ",\n";
        }
        first = false;
        append_indent(out, depth + 1);
        write(item);
    }
    out += '\n';
    append_indent(out, depth);
    out += close;
}

void append_value(std::string& out, const nlohmann::json& value, int depth) {
    using Type = nlohmann::json::value_t;
    switch (value.type()) {
        case Type::null:
        case Type::discarded:
            out += "null";
            return;
        case Type::boolean:
            out += value.get<bool>() ? "true" : "false";
            return;
        // Signed and unsigned integers are read through their own types; a value above the int64_t
        // maximum would not survive the signed branch.
        case Type::number_integer:
            out += fmt::format("{}", value.get<std::int64_t>());
            return;
        case Type::number_unsigned:
            out += fmt::format("{}", value.get<std::uint64_t>());
            return;
        case Type::number_float:
            append_double(out, value.get<double>());
            return;
        case Type::string:
            append_string(out, value.get_ref<const std::string&>());
            return;
        case Type::binary:
            // Never built by the report writers; the library's own form keeps it valid.
            out += value.dump();
            return;
        case Type::array:
            append_container(out, value, depth, '[', ']',
                             [&](const auto& element) { append_value(out, element, depth + 1); });
            return;
        case Type::object:
            append_container(out, value.items(), depth, '{', '}', [&](const auto& member) {
                append_string(out, member.key());
                out += ": ";
                append_value(out, member.value(), depth + 1);
            });
            return;
    }
}

}  // namespace

std::string to_pretty_json(const nlohmann::json& value) {
    std::string out;
    append_value(out, value, 0);
    return out;
}

}  // namespace lorvane::report
