#include "mcp/json_message.hpp"

#include <algorithm>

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

// Where a NUL byte stands, as the parser counts lines and columns.
std::string nul_description(std::string_view text, std::size_t nul) {
    const std::string_view before = text.substr(0, nul);
    const std::size_t line_start = before.rfind('\n');
    const std::size_t column = line_start == std::string_view::npos ? nul + 1 : nul - line_start;
    return fmt::format("parse error at line {}, column {}: invalid character U+0000 (NUL)",
                       std::count(before.begin(), before.end(), '\n') + 1, column);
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
    // The parser takes a NUL byte for the end of its input and would accept a value
    // followed by one and anything at all. JSON allows no NUL, not even inside a string: an
    // error before it is still the first one, otherwise the NUL is.
    const std::size_t nul = text.find('\0');
    try {
        nlohmann::json value = nlohmann::json::parse(text, limit_depth);
        if (nul != std::string_view::npos) {
            return {std::nullopt, nul_description(text, nul)};
        }
        return {std::move(value), {}};
    } catch (const nlohmann::json::parse_error& e) {
        // The error's byte counts from one, so an error at the NUL itself has byte nul + 1.
        if (nul != std::string_view::npos && e.byte > nul) {
            return {std::nullopt, nul_description(text, nul)};
        }
        return {std::nullopt, parser_description(e)};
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
