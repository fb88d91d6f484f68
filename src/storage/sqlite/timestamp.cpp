/*
 * Turns a clock time into UTC text by splitting it into whole seconds for gmtime_r and a
 * millisecond remainder.
 */
#include "storage/sqlite/timestamp.hpp"

#include <ctime>

#include <fmt/format.h>

namespace lorvane::storage {

std::string format_rfc3339(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto ms = floor<milliseconds>(time.time_since_epoch());
    // Rounding down keeps the remainder within 0 to 999 before 1970 too: -1 ms gives second -1 and
    // 999.
    const auto secs = floor<seconds>(ms);
    const std::time_t t = static_cast<std::time_t>(secs.count());
    std::tm utc{};
    gmtime_r(&t, &utc);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900,
                       utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                       (ms - secs).count());
}

std::string now_rfc3339() {
    return format_rfc3339(std::chrono::system_clock::now());
}

}  // namespace lorvane::storage
