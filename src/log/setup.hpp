#pragma once

namespace lorvane::log {

// Sends every target's events to stderr as timestamp, level, target and message, in
// colour unless NO_COLOR is set to a non-empty value. The filter comes from SPDLOG_LEVEL
// (read now, so a .env file may set it); when that is unset or does not parse, the
// default filter applies.
void init_logging();

}  // namespace lorvane::log
