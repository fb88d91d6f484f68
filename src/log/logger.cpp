#include "log/logger.hpp"

#include <mutex>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace lorvane::log {

std::shared_ptr<spdlog::logger> logger(const std::string& target) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    if (auto existing = spdlog::get(target)) {
        return existing;
    }
    auto sinks = spdlog::default_logger()->sinks();
    auto created = std::make_shared<spdlog::logger>(target, sinks.begin(), sinks.end());
    // Picks up the level the filter set for this name, if any.
    spdlog::initialize_logger(created);
    return created;
}

}  // namespace lorvane::log
