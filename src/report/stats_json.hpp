#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "report/envelope.hpp"
#include "storage/sqlite/chunks.hpp"

namespace lorvane::report {

// The "stats" document: the index counts, the index version and the data folder.
CliEnvelope cli_json_envelope(const storage::IndexCounts& counts, std::string_view index_version,
                              const std::optional<std::string>& data_dir);

}  // namespace lorvane::report
