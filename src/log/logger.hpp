#pragma once

#include <memory>
#include <string>

#include <spdlog/logger.h>

#include "log/filter.hpp"

namespace lorvane::log {

// The logger of one target ("lorvane::engine", "lorvane::providers::rerank", ...). Every
// logger writes to the one shared sink (stderr), at the level the filter gives its target.
std::shared_ptr<spdlog::logger> logger(const std::string& target);

// Replaces the shared sink and the filter, for the loggers that exist and those created
// later alike.
void install(spdlog::sink_ptr sink, LogFilter filter);

}  // namespace lorvane::log
