#pragma once

#include <string>
#include <string_view>

namespace lorvane::convert {

inline constexpr std::size_t kMaxCsvLines = 300;

// A CSV file as one Markdown table: the first line is the header, fields are split at
// every "," (no quoting rules), and lines after the 300th are dropped.
std::string csv_to_markdown(std::string_view bytes);

}  // namespace lorvane::convert
