/*
 * Builds the stderr sink and the filter from the environment and hands both to install.
 */
#include "log/setup.hpp"

#include <cstdlib>
#include <memory>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "log/logger.hpp"

namespace lorvane::log {

void init_logging() {
    const char* no_color = std::getenv("NO_COLOR");
    const bool colour = no_color == nullptr || *no_color == '\0';
    // The mode `always` skips the terminal check, so colour codes also reach a redirected stderr
    // unless NO_COLOR turns them off.
    auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(
        colour ? spdlog::color_mode::always : spdlog::color_mode::never);
    // The literal Z in the pattern is true only because the formatter is given utc; its default is
    // local time.
    sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %n: %v", spdlog::pattern_time_type::utc));

    const char* filter_text = std::getenv("SPDLOG_LEVEL");
    std::optional<LogFilter> filter;
    if (filter_text != nullptr) {
        filter = parse_log_filter(filter_text);
    }
    install(std::move(sink), filter ? std::move(*filter) : default_log_filter());
}

}  // namespace lorvane::log
