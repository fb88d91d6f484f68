#include "mcp/json_message.hpp"

#include <fmt/format.h>

namespace lorvane::mcp {

namespace {

struct TooDeep {};

// nlohmann prefixes its messages with "[json.exception.parse_error.101] ".
std::string parser_description(const nlohmann::json::exception& e) {
    std::string_view text = e.what();
    if (text.starts_with('[')) {
        if (const std::size_t end = text.find("] "); end != std::string_view::npos) {
            text.remove_prefix(end + 2);
        }
    }
    return std::string(text);
}

}  // namespace

ParsedMessage parse_message(std::string_view text) {
    // The callback sees each container open with the number of containers around it.
    const nlohmann::json::parser_callback_t limit_depth =
        [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
            if ((event == nlohmann::json::parse_event_t::object_start ||
                 event == nlohmann::json::parse_event_t::array_start) &&
                static_cast<std::size_t>(depth) >= kMaxMessageDepth) {
                throw TooDeep{};
            }
            return true;
        };
    try {
        return {nlohmann::json::parse(text, limit_depth), {}};
    } catch (const nlohmann::json::exception& e) {
        return {std::nullopt, parser_description(e)};
    } catch (const TooDeep&) {
        return {std::nullopt, fmt::format("nesting deeper than {} levels", kMaxMessageDepth)};
    }
}

std::string to_compact_json(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace lorvane::mcp
