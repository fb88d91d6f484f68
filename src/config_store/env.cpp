/*
 * Reads environment variables as typed values in layers. raw fetches the text, env_string trims it
 * and turns blank into none, a parser converts it, and take either unwraps the result or throws
 * with the key, value and reason. The parsers neither touch the environment nor throw on bad text,
 * so they also work on text from elsewhere. Callers that must tell an empty value from an unset
 * one use raw directly.
 */
#include "config_store/env.hpp"

#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "domain/error.hpp"
#include "domain/utf8.hpp"

namespace lorvane::config_store::env {

namespace {

// These texts end up as the REASON part of the thrown message, so changing one changes what the
// user sees.
constexpr const char* kInvalidDigit = "invalid digit found in string";
constexpr const char* kTooLarge = "number too large to fit in target type";
constexpr const char* kTooSmall = "number too small to fit in target type";
constexpr const char* kInvalidFloat = "invalid float literal";
constexpr const char* kInvalidBool = "provided string was not `true` or `false`";

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Folds the first argument only, so the second must already be in lower case.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && domain::utf8::ascii_lower(a) == b;
}

// True when `text` is a float literal by the accepted grammar.
bool is_float_literal(std::string_view text) {
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        ++i;
    }
    const std::string_view body = text.substr(i);
    if (iequals(body, "inf") || iequals(body, "infinity") || iequals(body, "nan")) {
        return true;
    }
    std::size_t digits = 0;
    while (i < text.size() && is_digit(text[i])) {
        ++i;
        ++digits;
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && is_digit(text[i])) {
            ++i;
            ++digits;
        }
    }
    // Digits on both sides of the point are counted together, so "5." and ".5" pass while "." and
    // "+" fail.
    if (digits == 0) {
        return false;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            ++i;
        }
        std::size_t exp_digits = 0;
        while (i < text.size() && is_digit(text[i])) {
            ++i;
            ++exp_digits;
        }
        if (exp_digits == 0) {
            return false;
        }
    }
    // Anything left over fails the literal. "1.5x" stops at the x, and "0x10" stops after the 0,
    // although strtod itself would read it as hexadecimal.
    return i == text.size();
}

template <class T, class Convert>
Parsed<T> parse_float(std::string_view text, Convert convert) {
    if (!is_float_literal(text)) {
        return {std::nullopt, kInvalidFloat};
    }
    // The grammar is checked above, so the C library only converts; it rounds correctly
    // and saturates to infinity or zero where the magnitude is out of range.
    const std::string copy(text);
    // strtof and strtod need a terminating NUL, which a string_view does not promise, hence the
    // copy.
    return {convert(copy.c_str()), {}};
}

[[noreturn]] void fail(const char* key, std::string_view value, std::string_view reason) {
    throw domain::AppError::config(fmt::format("could not parse {}={}: {}", key, value, reason));
}

template <class T>
T take(const char* key, const std::string& value, Parsed<T> parsed) {
    // Tests whether a value is present, not the value itself: a parsed false or 0 is still a
    // success.
    if (!parsed.value) {
        fail(key, value, parsed.reason);
    }
    return *parsed.value;
}

}  // namespace

std::optional<std::string> raw(const char* key) {
    const char* value = std::getenv(key);
    if (value == nullptr || !domain::utf8::is_valid(value)) {
        return std::nullopt;
    }
    // Copied because a later change to the environment may invalidate the pointer from getenv. A
    // variable set to the empty string gives an empty string, not none.
    return std::string(value);
}

std::optional<std::string> env_string(const char* key) {
    auto value = raw(key);
    if (!value) {
        return std::nullopt;
    }
    const std::string_view trimmed = domain::utf8::trim(*value);
    if (trimmed.empty()) {
        return std::nullopt;
    }
    return std::string(trimmed);
}

Parsed<bool> parse_bool(std::string_view text) {
    // The match is exact: "TRUE", "1" and "yes" are all rejected.
    if (text == "true") {
        return {true, {}};
    }
    if (text == "false") {
        return {false, {}};
    }
    return {std::nullopt, kInvalidBool};
}

Parsed<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
    std::size_t i = 0;
    if (!text.empty() && text[0] == '+') {
        i = 1;
    }
    if (i == text.size()) {
        return {std::nullopt, kInvalidDigit};
    }
    std::uint64_t value = 0;
    for (; i < text.size(); ++i) {
        if (!is_digit(text[i])) {
            return {std::nullopt, kInvalidDigit};
        }
        const auto digit = static_cast<std::uint64_t>(text[i] - '0');
        // Checks before multiplying, so value never overflows; max must be at least 9 or the
        // subtraction would wrap. With max 65535, "65536" reaches value 6553 and digit 6, and 6553
        // > 65529 / 10 = 6552 fails. For "65535" the bound is 65530 / 10 = 6553, which passes.
        if (value > (max - digit) / 10) {
            return {std::nullopt, kTooLarge};
        }
        value = value * 10 + digit;
    }
    return {value, {}};
}

Parsed<std::int64_t> parse_signed(std::string_view text) {
    bool negative = false;
    std::size_t i = 0;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        i = 1;
    }
    if (i == text.size()) {
        return {std::nullopt, kInvalidDigit};
    }
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (!is_digit(text[i])) {
            return {std::nullopt, kInvalidDigit};
        }
        const int digit = text[i] - '0';
        if (negative) {
            // Negative numbers are built downwards because the minimum has no positive counterpart
            // in 64 bits. Division truncates toward zero, which gives the exact bound: after
            // -922337203685477580, a last digit of 8 reaches the minimum, while 9 is too small.
            if (value < (kMin + digit) / 10) {
                return {std::nullopt, kTooSmall};
            }
            value = value * 10 - digit;
        } else {
            if (value > (kMax - digit) / 10) {
                return {std::nullopt, kTooLarge};
            }
            value = value * 10 + digit;
        }
    }
    return {value, {}};
}

Parsed<float> parse_f32(std::string_view text) {
    // Converts straight to float, so the text is rounded once. "1e39" becomes infinity here but
    // stays finite in parse_f64.
    return parse_float<float>(text, [](const char* s) { return std::strtof(s, nullptr); });
}

Parsed<double> parse_f64(std::string_view text) {
    return parse_float<double>(text, [](const char* s) { return std::strtod(s, nullptr); });
}

bool env_bool(const char* key, bool current) {
    const auto value = env_string(key);
    return value ? take(key, *value, parse_bool(*value)) : current;
}

std::optional<bool> env_opt_bool(const char* key, std::optional<bool> current) {
    const auto value = env_string(key);
    if (!value) {
        return current;
    }
    return take(key, *value, parse_bool(*value));
}

std::uint16_t env_u16(const char* key, std::uint16_t current) {
    const auto value = env_string(key);
    // The cast loses nothing, because the parser has already refused values above the 16-bit
    // maximum.
    return value ? static_cast<std::uint16_t>(
                       take(key, *value,
                            parse_unsigned(*value, std::numeric_limits<std::uint16_t>::max())))
                 : current;
}

std::uint32_t env_u32(const char* key, std::uint32_t current) {
    const auto value = env_string(key);
    return value ? static_cast<std::uint32_t>(
                       take(key, *value,
                            parse_unsigned(*value, std::numeric_limits<std::uint32_t>::max())))
                 : current;
}

std::uint64_t env_usize(const char* key, std::uint64_t current) {
    const auto value = env_string(key);
    return value ? take(key, *value,
                        parse_unsigned(*value, std::numeric_limits<std::uint64_t>::max()))
                 : current;
}

std::int64_t env_i64(const char* key, std::int64_t current) {
    const auto value = env_string(key);
    return value ? take(key, *value, parse_signed(*value)) : current;
}

float env_f32(const char* key, float current) {
    const auto value = env_string(key);
    return value ? take(key, *value, parse_f32(*value)) : current;
}

double env_f64(const char* key, double current) {
    const auto value = env_string(key);
    return value ? take(key, *value, parse_f64(*value)) : current;
}

}  // namespace lorvane::config_store::env
