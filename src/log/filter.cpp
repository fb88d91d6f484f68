/*
 * Turns a filter text into levels per target and picks the level that applies to one target.
 * parse_log_filter cuts the text at commas and gives each level word to parse_level; level_for
 * later scans the collected directives with covers. Parsing is all or nothing: one bad item
 * rejects the whole text, so a caller does not get a half-read filter.
 */
#include "log/filter.hpp"

#include "domain/utf8.hpp"

namespace lorvane::log {

namespace {

using Level = spdlog::level::level_enum;

std::optional<Level> parse_level(std::string_view word) {
    const std::string lower = domain::utf8::ascii_lower(word);
    static constexpr std::pair<std::string_view, Level> kLevels[] = {
        {"trace", Level::trace}, {"debug", Level::debug},       {"info", Level::info},
        {"warn", Level::warn},   {"warning", Level::warn},      {"error", Level::err},
        {"err", Level::err},     {"critical", Level::critical}, {"off", Level::off},
    };
    for (const auto& [name, level] : kLevels) {
        if (lower == name) {
            return level;
        }
    }
    return std::nullopt;
}

bool covers(std::string_view directive, std::string_view target) {
    // A prefix counts only when it ends at a "::" boundary: "lorvane::engine" covers
    // "lorvane::engine::open" but not "lorvane::engines".
    return target == directive ||
           (target.starts_with(directive) && target.substr(directive.size()).starts_with("::"));
}

}  // namespace

Level LogFilter::level_for(std::string_view target) const {
    Level level = fallback;
    std::size_t best = 0;
    for (const auto& [name, directive_level] : directives) {
        // With ">=" a later directive of equal length replaces the earlier one, so
        // "a=info,a=debug" gives target "a" debug.
        if (name.size() >= best && covers(name, target)) {
            best = name.size();
            level = directive_level;
        }
    }
    return level;
}

std::optional<LogFilter> parse_log_filter(std::string_view text) {
    LogFilter filter;
    bool any = false;
    // The last item sets start to size + 1, which ends the loop; an empty text makes one pass with
    // an empty item and leaves `any` false.
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t comma = text.find(',', start);
        if (comma == text.npos) {
            comma = text.size();
        }
        const std::string_view item = domain::utf8::trim(text.substr(start, comma - start));
        start = comma + 1;
        if (item.empty()) {
            continue;
        }
        const std::size_t eq = item.find('=');
        // The split is at the first '=', so "a=b=info" looks up the level word "b=info" and fails.
        const auto level =
            parse_level(domain::utf8::trim(eq == item.npos ? item : item.substr(eq + 1)));
        if (!level) {
            return std::nullopt;
        }
        if (eq == item.npos) {
            filter.fallback = *level;
        } else {
            const std::string_view target = domain::utf8::trim(item.substr(0, eq));
            if (target.empty()) {
                return std::nullopt;
            }
            filter.directives.emplace_back(std::string(target), *level);
        }
        any = true;
    }
    if (!any) {
        return std::nullopt;
    }
    return filter;
}

LogFilter default_log_filter() {
    LogFilter filter;
    filter.directives.emplace_back(std::string(kClusteringTarget), spdlog::level::err);
    return filter;
}

}  // namespace lorvane::log
