#pragma once

#include <chrono>
#include <string>

namespace lorvane::storage {

// A time as the store writes it: UTC RFC 3339 with exactly three fractional digits and "Z"
// (2025-06-18T08:30:05.123Z). The fixed width makes text order equal time order.
std::string format_rfc3339(std::chrono::system_clock::time_point time);

// The current time in that form; every timestamp the store writes comes from here.
std::string now_rfc3339();

}  // namespace lorvane::storage
