#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "storage/sqlite/store.hpp"

namespace lorvane::doctor {

// What comparing every active chunk with its note found.
struct SpanCheckResult {
    std::size_t rows = 0;               // active chunk rows of active documents
    std::size_t checked = 0;            // chunks whose span lay inside their note
    std::size_t mismatches = 0;         // unreadable or out-of-range spans, texts that differ
    std::size_t missing = 0;            // chunks whose note could not be read as UTF-8
    std::vector<std::string> examples;  // source paths of the first mismatches, at most 3
};

// Compares each active chunk's text with the characters [start_char, end_char) of its note,
// read as ingestion reads it (a byte-order mark is one character, line ends kept). Only
// the note of the rows in hand is held, so memory stays within the largest note. A failed
// query is the store's Storage error.
SpanCheckResult check_chunk_spans(const storage::SqliteStore& store,
                                  const std::filesystem::path& vault);

}  // namespace lorvane::doctor
