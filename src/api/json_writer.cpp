/*
 * Builds JSON by appending to one string, with separators placed from a little state. has_items_
 * tells for each open container whether a comma is due, and after_key_ says that the next value
 * belongs to the key just written. Keys and values go through before_value before they append, so
 * callers write no separators themselves. The caller must pair each begin with its end and follow
 * each key with one value.
 */
#include "api/json_writer.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "domain/utf8.hpp"

namespace lorvane::api {

namespace {

// "1e+20" and "1e-07" as "1e20" and "1e-7"; a whole number gains ".0".
std::string tidy_float(std::string text) {
    const std::size_t e = text.find('e');
    if (e == std::string::npos) {
        if (text.find('.') == std::string::npos) {
            text += ".0";
        }
        return text;
    }
    std::string mantissa = text.substr(0, e);
    std::string exponent = text.substr(e + 1);
    std::string sign;
    if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
        if (exponent[0] == '-') {
            sign = "-";
        }
        exponent.erase(0, 1);
    }
    const std::size_t digits = exponent.find_first_not_of('0');
    // An exponent made of zeros alone keeps a single "0" instead of becoming empty.
    exponent = digits == std::string::npos ? "0" : exponent.substr(digits);
    return mantissa + "e" + sign + exponent;
}

template <class F>
std::string shortest(F value) {
    // to_chars picks the shorter of fixed and scientific notation, so 64 characters are enough and
    // the error code can be ignored. The value keeps its own type: 0.1f gives "0.1", not the
    // longer digits of the same value as a double.
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value);
    (void)ec;
    return tidy_float(std::string(buffer, end));
}

}  // namespace

void JsonWriter::before_value() {
    // The key has already placed the comma and marked the object as filled. In {"a":1,"b":2} the
    // key "a" sets the flag, 1 only clears after_key_, and "b" finds the flag set and adds the
    // comma.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!has_items_.empty()) {
        if (has_items_.back()) {
            out_ += ',';
        }
        has_items_.back() = true;
    }
}

JsonWriter& JsonWriter::begin_object() {
    before_value();
    out_ += '{';
    has_items_.push_back(false);
    return *this;
}

JsonWriter& JsonWriter::end_object() {
    out_ += '}';
    // Needs an open container, as pop_back on an empty vector is undefined. The parent's flag, set
    // when this object began, is in force again.
    has_items_.pop_back();
    return *this;
}

JsonWriter& JsonWriter::begin_array() {
    before_value();
    out_ += '[';
    has_items_.push_back(false);
    return *this;
}

JsonWriter& JsonWriter::end_array() {
    out_ += ']';
    has_items_.pop_back();
    return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
    before_value();
    write_string(name);
    out_ += ':';
    after_key_ = true;
    return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
    before_value();
    write_string(text);
    return *this;
}

void JsonWriter::write_string(std::string_view raw) {
    std::string repaired;
    // Valid text is viewed without a copy. `repaired` is declared outside the branch because
    // `text` points into it until the loop ends.
    std::string_view text = raw;
    if (!domain::utf8::is_valid(raw)) {
        repaired = domain::utf8::to_valid(raw);
        text = repaired;
    }
    out_ += '"';
    for (char ch : text) {
        // Where char is signed, the bytes of multi-byte UTF-8 are negative and would pass the test
        // for control characters below.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out_ += "\\\"";
                break;
            case '\\':
                out_ += "\\\\";
                break;
            case '\b':
                out_ += "\\b";
                break;
            case '\t':
                out_ += "\\t";
                break;
            case '\n':
                out_ += "\\n";
                break;
            case '\f':
                out_ += "\\f";
                break;
            case '\r':
                out_ += "\\r";
                break;
            default:
                if (c < 0x20) {
                    out_ += fmt::format("\\u{:04x}", c);
                } else {
                    out_ += ch;
                }
        }
    }
    out_ += '"';
}

JsonWriter& JsonWriter::integer(std::int64_t value) {
    before_value();
    out_ += std::to_string(value);
    return *this;
}

JsonWriter& JsonWriter::unsigned_integer(std::uint64_t value) {
    before_value();
    out_ += std::to_string(value);
    return *this;
}

JsonWriter& JsonWriter::float32(float value) {
    // This must come before before_value, since null() calls it too: a second call after a key
    // would put a comma between the colon and the null.
    if (!std::isfinite(value)) {
        return null();
    }
    before_value();
    out_ += shortest(value);
    return *this;
}

JsonWriter& JsonWriter::float64(double value) {
    if (!std::isfinite(value)) {
        return null();
    }
    before_value();
    out_ += shortest(value);
    return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
    before_value();
    out_ += value ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::null() {
    before_value();
    out_ += "null";
    return *this;
}

JsonWriter& JsonWriter::string_or_null(const std::optional<std::string>& text) {
    return text ? string(*text) : null();
}

JsonWriter& JsonWriter::string_array(const std::vector<std::string>& texts) {
    begin_array();
    for (const std::string& text : texts) {
        string(text);
    }
    return end_array();
}

}  // namespace lorvane::api
