#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/enums.hpp"
#include "storage/sqlite/store.hpp"

// What the `stats` and `samples` commands read beyond the index counts. Storage error for
// every failed statement; none of them creates a table.
namespace lorvane::storage {

// Token statistics over the active chunks, and the number of archived ones.
struct SampleStats {
    std::int64_t active = 0;
    double average_tokens = 0.0;  // 0 when there is no active chunk, as are max and min
    std::int64_t max_tokens = 0;
    std::int64_t min_tokens = 0;
    std::int64_t archived = 0;
};

// One active chunk with its note's path.
struct SampleRow {
    std::string source_path;
    std::optional<std::string> heading_path;
    std::int64_t chunk_index = 0;
    std::int64_t token_count = 0;
    std::int64_t start_char = 0;
    std::string excerpt;  // the first 70 characters of the chunk text
};

// Rows of `documents` with that lifecycle.
std::int64_t count_documents_with_lifecycle(const SqliteStore& store, domain::Lifecycle lifecycle);

SampleStats load_sample_stats(const SqliteStore& store);

// The first `limit` active chunks by note path and position.
std::vector<SampleRow> load_sample_rows(const SqliteStore& store, std::uint64_t limit);

}  // namespace lorvane::storage
