#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "storage/sqlite/chunks.hpp"

// The text reports of the maintenance commands, line by line as the console shows them.
namespace lorvane::report {

// `stats`: the counts and the index-version line.
void print_stats_counts(std::ostream& out, const storage::IndexCounts& counts,
                        std::string_view index_version);
// `stats`: one "documents/<lifecycle>" line.
void print_lifecycle_count(std::ostream& out, std::string_view lifecycle, std::int64_t count);

// `samples`: token statistics over the active chunks.
struct SampleStats {
    std::int64_t active = 0;
    double average_tokens = 0.0;
    std::int64_t max_tokens = 0;
    std::int64_t min_tokens = 0;
    std::int64_t archived = 0;
};

// `samples`: one active chunk.
struct SampleRow {
    std::string source_path;
    std::optional<std::string> heading_path;
    std::int64_t chunk_index = 0;
    std::int64_t token_count = 0;
    std::int64_t start_char = 0;
    std::string excerpt;  // the first 70 characters of the chunk text
};

// The statistics line and the empty line after it.
void print_sample_stats(std::ostream& out, const SampleStats& stats);
void print_sample_row(std::ostream& out, const SampleRow& row);

}  // namespace lorvane::report
