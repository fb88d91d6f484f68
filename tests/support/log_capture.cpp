/*
 * Hooks an in-memory sink into an existing logger and puts the logger back on destruction.
 */
#include "support/log_capture.hpp"

#include "log/logger.hpp"

namespace lorvane::test {

LogCapture::LogCapture(const std::string& target)
    : logger_(log::logger(target)),
      sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)),
      level_(logger_->level()) {
    sink_->set_pattern("%l %v");
    logger_->sinks().push_back(sink_);
    logger_->set_level(spdlog::level::info);
}

LogCapture::~LogCapture() {
    // Removes the last sink, so captures on one logger must end in reverse order.
    logger_->sinks().pop_back();
    logger_->set_level(level_);
}

}  // namespace lorvane::test
