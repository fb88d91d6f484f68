#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/common.h>

namespace lorvane::log {

// The target under which the vector table logs its clustering (k-means) messages; the
// default filter shows only errors there.
inline constexpr std::string_view kClusteringTarget = "lorvane::storage::vectors::clustering";

// Which events pass, by target: a directive for a target also covers the targets below
// it ("lorvane::engine" covers "lorvane::engine::open"); the longest match wins, and
// targets that no directive names get the fallback level.
struct LogFilter {
    spdlog::level::level_enum fallback = spdlog::level::warn;
    std::vector<std::pair<std::string, spdlog::level::level_enum>> directives;

    spdlog::level::level_enum level_for(std::string_view target) const;
};

// Reads a filter in the SPDLOG_LEVEL form: comma-separated items, each a level or
// TARGET=LEVEL, e.g. "info,lorvane::engine=debug". Levels: trace, debug, info, warn
// (warning), error (err), critical, off. None when any item does not parse or nothing is
// given.
std::optional<LogFilter> parse_log_filter(std::string_view text);

// Warnings and above everywhere; the clustering messages only from errors up.
LogFilter default_log_filter();

}  // namespace lorvane::log
