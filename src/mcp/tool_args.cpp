/*
 * Reads typed values out of a tool call's JSON by key and words the refusals for two switched-off
 * groups of tools. The typed readers look their key up through `member`, which answers with a
 * pointer into the caller's JSON, and test the type before converting, so a wrong type gives a
 * default instead of an nlohmann exception. No state is kept between calls.
 */
#include "mcp/tool_args.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "domain/utf8.hpp"
#include "mcp/settings.hpp"

namespace lorvane::mcp {

namespace {

// The result points into `arguments`, so it must not outlive that object or a change to it.
const nlohmann::json* member(const nlohmann::json& arguments, std::string_view key) {
    if (!arguments.is_object()) {
        return nullptr;
    }
    const auto it = arguments.find(key);
    return it == arguments.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::uint64_t> arg_unsigned(const nlohmann::json& arguments, std::string_view key) {
    const nlohmann::json* value = member(arguments, key);
    // nlohmann stores a parsed `5` as unsigned, but `-5` and `5.0` under other types, which fail
    // here. A value built in code from a signed int fails too, even when positive.
    if (value == nullptr || !value->is_number_unsigned()) {
        return std::nullopt;
    }
    return value->get<std::uint64_t>();
}

std::uint64_t arg_count(const nlohmann::json& arguments, std::string_view key,
                        std::uint64_t fallback, std::uint64_t maximum) {
    // The fallback is clamped as well. With fallback 6 and maximum 20, an absent key gives 6, 0
    // gives 1 and 500 gives 20. A maximum of 0 would break the precondition of std::clamp.
    return std::clamp<std::uint64_t>(arg_unsigned(arguments, key).value_or(fallback), 1, maximum);
}

std::vector<std::string> collect_text_items(const nlohmann::json& items) {
    std::vector<std::string> texts;
    if (!items.is_array()) {
        return texts;
    }
    for (const nlohmann::json& item : items) {
        if (!item.is_string()) {
            continue;
        }
        const std::string_view text = domain::utf8::trim(item.get_ref<const std::string&>());
        if (!text.empty()) {
            texts.emplace_back(text);
        }
    }
    return texts;
}

std::vector<std::string> arg_text_list(const nlohmann::json& arguments, std::string_view key) {
    const nlohmann::json* value = member(arguments, key);
    if (value == nullptr) {
        return {};
    }
    if (value->is_array()) {
        return collect_text_items(*value);
    }
    if (value->is_string()) {
        // The escaped bytes are U+FF0C in UTF-8, spelled out so that the source file's encoding
        // does not matter.
        return split_list_value(value->get_ref<const std::string&>(), {",", "\xEF\xBC\x8C"});
    }
    return {};
}

const std::string* arg_string(const nlohmann::json& arguments, std::string_view key) {
    const nlohmann::json* value = member(arguments, key);
    // The text is not trimmed, so a blank string still gives a pointer, where `require_text_arg`
    // gives none.
    return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

bool has_arg(const nlohmann::json& arguments, std::string_view key) {
    return member(arguments, key) != nullptr;
}

std::optional<std::string> require_text_arg(const nlohmann::json& arguments, std::string_view key) {
    const std::string* text = arg_string(arguments, key);
    if (text == nullptr) {
        return std::nullopt;
    }
    const std::string_view trimmed = domain::utf8::trim(*text);
    if (trimmed.empty()) {
        return std::nullopt;
    }
    return std::string(trimmed);
}

std::optional<bool> arg_opt_bool(const nlohmann::json& arguments, std::string_view key) {
    const nlohmann::json* value = member(arguments, key);
    if (value == nullptr || !value->is_boolean()) {
        return std::nullopt;
    }
    return value->get<bool>();
}

std::string arg_view(const nlohmann::json& arguments) {
    return require_text_arg(arguments, "view").value_or("all");
}

std::string write_disabled_text(std::string_view write_dir,
                                const std::filesystem::path& settings_file) {
    // The doubled braces come out of fmt as single ones. A POSIX path may hold bytes that are not
    // UTF-8, hence `to_valid` before it joins the text.
    return fmt::format(
        "Write tools are disabled. If you really need the agent to write, set "
        "{{\"allow_write\": true}} in {} (current write dir: {}) and restart this server.",
        domain::utf8::to_valid(settings_file.string()), write_dir);
}

std::string maintenance_disabled_text(const std::filesystem::path& settings_file) {
    return fmt::format(
        "Maintenance tools are disabled. If you really need to reindex or archive/delete a "
        "note, set {{\"allow_maintenance\": true}} in {} and restart this server.",
        domain::utf8::to_valid(settings_file.string()));
}

}  // namespace lorvane::mcp
