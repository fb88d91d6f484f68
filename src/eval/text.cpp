/*
 * Formats and splits the text that the evaluation's tables are made of. f32_debug takes the digits
 * and exponent from std::to_chars and places the decimal point itself. The splitting helpers
 * return views into the caller's text, which must outlive them.
 */
#include "eval/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace lorvane::eval {

std::string clean_tsv_field(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c == '\t' || c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    return out;
}

std::string f32_debug(float value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value > 0 ? "inf" : "-inf";
    }
    // The shortest round-trip digits, as mantissa and exponent.
    char buffer[64];
    // Without a precision argument to_chars yields the shortest round-trip form, which for a float
    // fits easily in 64 bytes, so `ec` is not consulted.
    const auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string_view scientific(buffer, static_cast<std::size_t>(end - buffer));
    const std::size_t e = scientific.find('e');
    std::string_view mantissa = scientific.substr(0, e);
    // The exponent comes with a sign and at least two digits; atoi reads "+03" as 3.
    const int exponent = std::atoi(std::string(scientific.substr(e + 1)).c_str());
    std::string sign;
    // Taking the sign from the text rather than from a comparison preserves negative zero, which
    // prints as "-0.0".
    if (mantissa.front() == '-') {
        sign = "-";
        mantissa.remove_prefix(1);
    }
    std::string digits;
    for (char c : mantissa) {
        if (c != '.') {
            digits += c;
        }
    }

    const float magnitude = std::fabs(value);
    // Zero is excluded because it is below 1e-4 yet must print in plain form.
    if (magnitude != 0.0f && (magnitude < 1e-4f || magnitude >= 1e16f)) {
        std::string out = sign + digits.substr(0, 1);
        if (digits.size() > 1) {
            out += '.';
            out += digits.substr(1);
        }
        return out + "e" + std::to_string(exponent);
    }
    if (magnitude == 0.0f) {
        return sign + "0.0";
    }
    // Plain decimal: the digits with the point moved by the exponent.
    const int point = exponent + 1;  // digits before the point
    std::string out = sign;
    if (point <= 0) {
        // 0.05 has digits "5" and exponent -2, so point is -1: "0.", one zero, then "5".
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        // 1250 has digits "125" and point 4, so one zero is appended before ".0", giving "1250.0".
        out += digits;
        out.append(static_cast<std::size_t>(point) - digits.size(), '0');
        out += ".0";
    } else {
        // 12.5 has digits "125" and point 2, giving "12" and "5" around the point.
        out += digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

std::string optional_f32_debug(const std::optional<float>& value) {
    return value ? "Some(" + f32_debug(*value) + ")" : "None";
}

std::string row_id(char letter, std::size_t number) {
    return fmt::format("{}{:03}", letter, number);
}

std::vector<std::string_view> split_at(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    for (std::size_t start = 0;;) {
        const std::size_t at = text.find(separator, start);
        // The piece after the last separator is added even when empty, so the result is never
        // empty and "a" followed by a tab gives two pieces.
        pieces.push_back(text.substr(start, at == text.npos ? text.npos : at - start));
        if (at == text.npos) {
            return pieces;
        }
        start = at + 1;
    }
}

std::string_view drop_byte_order_mark(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) {
        text.remove_prefix(3);
    }
    return text;
}

}  // namespace lorvane::eval
