#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "report/envelope.hpp"
#include "storage/sqlite/chunks.hpp"

namespace lorvane::report {

// No chunk left pending or failed, and a vector for every chunk marked indexed: a damaged
// vector table holds fewer rows, and its chunks are not searchable by meaning.
bool fully_indexed(const storage::IndexCounts& counts, std::uint64_t vector_rows);

// The "stats" document: the index counts, the index version and the data folder.
CliEnvelope cli_json_envelope(const storage::IndexCounts& counts, std::uint64_t vector_rows,
                              std::string_view index_version,
                              const std::optional<std::string>& data_dir);

}  // namespace lorvane::report
