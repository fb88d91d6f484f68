#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// The readers that turn a tool call's `arguments` into typed values. None fails: an absent
// or ill-typed value falls back to the reader's default, and only a missing required text
// ends a call. When `arguments` is not an object every key reads as absent; a key holding
// null is present with the wrong type. Trimming is by Unicode White_Space.
namespace lorvane::mcp {

// A JSON number written with digits only whose value fits 64 bits unsigned.
std::optional<std::uint64_t> arg_unsigned(const nlohmann::json& arguments, std::string_view key);

// arg_unsigned or `fallback`, clamped to 1..maximum (maximum at least 1).
std::uint64_t arg_count(const nlohmann::json& arguments, std::string_view key,
                        std::uint64_t fallback, std::uint64_t maximum);

// A text split at "," and U+FF0C, or an array's texts (not split); each trimmed, empty
// ones dropped. Anything else gives an empty list.
std::vector<std::string> arg_text_list(const nlohmann::json& arguments, std::string_view key);

// The array's string items, trimmed, blank ones and other types dropped, in order.
std::vector<std::string> collect_text_items(const nlohmann::json& items);

// The trimmed text when the key holds a text that is not blank.
std::optional<std::string> require_text_arg(const nlohmann::json& arguments, std::string_view key);

// A JSON boolean's value; anything else gives none (the tool's configured default).
std::optional<bool> arg_opt_bool(const nlohmann::json& arguments, std::string_view key);

// The trimmed "view" text, case kept, or "all" when it is absent or blank.
std::string arg_view(const nlohmann::json& arguments);

// The key's value when it is a JSON string.
const std::string* arg_string(const nlohmann::json& arguments, std::string_view key);

// Whether the object has the key at all, whatever its value.
bool has_arg(const nlohmann::json& arguments, std::string_view key);

// The refusals of the two switched-off tool classes.
// `settings_file` is the mcp.json the server read.
std::string write_disabled_text(std::string_view write_dir,
                                const std::filesystem::path& settings_file);
std::string maintenance_disabled_text(const std::filesystem::path& settings_file);

}  // namespace lorvane::mcp
