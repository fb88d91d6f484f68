#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Typed readers of environment variables. A variable that is not set, or whose value is
// not valid UTF-8, counts as unset; so does a value that is blank after trimming. A
// reader returns the current value when its key is unset and throws AppError Config
// "could not parse KEY=VALUE: REASON" when the value does not parse.
namespace lorvane::config_store::env {

// The raw value, or none when unset or not valid UTF-8.
std::optional<std::string> raw(const char* key);

// The trimmed value, or none when unset or blank.
std::optional<std::string> env_string(const char* key);

bool env_bool(const char* key, bool current);
std::optional<bool> env_opt_bool(const char* key, std::optional<bool> current);
std::uint16_t env_u16(const char* key, std::uint16_t current);
std::uint32_t env_u32(const char* key, std::uint32_t current);
std::uint64_t env_usize(const char* key, std::uint64_t current);
std::int64_t env_i64(const char* key, std::int64_t current);
float env_f32(const char* key, float current);
double env_f64(const char* key, double current);

// The parsers behind the readers. Each returns the value, or the fixed reason text of
// the failure.
template <class T>
struct Parsed {
    std::optional<T> value;
    std::string reason;  // set when value is none
};

Parsed<bool> parse_bool(std::string_view text);
// An optional '+' then decimal digits, fitting `max`.
Parsed<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);
// An optional '+' or '-' then decimal digits, fitting a signed 64-bit integer.
Parsed<std::int64_t> parse_signed(std::string_view text);
// A decimal number with optional sign, fraction and exponent, or inf, infinity, nan in
// any case. Out-of-range magnitudes round to infinity or zero.
Parsed<float> parse_f32(std::string_view text);
Parsed<double> parse_f64(std::string_view text);

}  // namespace lorvane::config_store::env
