#pragma once

#include <memory>
#include <string>

#include <spdlog/logger.h>

namespace lorvane::log {

// The logger of one target ("lorvane::engine", "lorvane::providers::rerank", ...). Every
// logger writes to the one stderr sink; the level filter applies by target name.
std::shared_ptr<spdlog::logger> logger(const std::string& target);

}  // namespace lorvane::log
