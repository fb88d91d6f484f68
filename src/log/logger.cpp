/*
 * Keeps one logger per target in a process-wide registry: the first request creates it, later ones
 * get the same object. One mutex guards the sink, the filter and the map together, so a new logger
 * takes its sink and level from the same install.
 */
#include "log/logger.hpp"

#include <mutex>
#include <unordered_map>

#include <spdlog/sinks/stdout_color_sinks.h>

namespace lorvane::log {

namespace {

struct Loggers {
    std::mutex mutex;
    // Until the process entry installs its own, events go to stderr under the default filter.
    spdlog::sink_ptr sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    LogFilter filter = default_log_filter();
    std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> by_target;
};

Loggers& loggers() {
    static Loggers instance;
    return instance;
}

}  // namespace

std::shared_ptr<spdlog::logger> logger(const std::string& target) {
    Loggers& all = loggers();
    std::lock_guard lock(all.mutex);
    auto& slot = all.by_target[target];
    if (!slot) {
        slot = std::make_shared<spdlog::logger>(target, all.sink);
        slot->set_level(all.filter.level_for(target));
    }
    return slot;
}

void install(spdlog::sink_ptr sink, LogFilter filter) {
    Loggers& all = loggers();
    std::lock_guard lock(all.mutex);
    all.sink = std::move(sink);
    all.filter = std::move(filter);
    for (auto& [target, existing] : all.by_target) {
        // Loggers are changed in place because callers may still hold the pointers that logger()
        // returned; new objects in the map would leave those on the old sink.
        existing->sinks() = {all.sink};
        existing->set_level(all.filter.level_for(target));
    }
}

}  // namespace lorvane::log
