#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "storage/sqlite/rows.hpp"

// The names that name matching looks notes up by, kept per process and per database file.
//
// Invariant: a lookup answers from a copy of the notes' names read in the same read
// transaction as the database state it answers for; the copy is read again whenever
// SQLite's data version shows that any connection, of this process or another, committed
// since. Nothing is written to the database, so every other reader sees it unchanged.
namespace lorvane::retrieval {

// The first active chunk of each active, not excluded note whose path or title holds one
// of the names (ASCII letters folded, every other byte exact), newest file first (equal
// times in the order the notes were stored), at most `limit`. Names hold no line break
// (name terms are cut at white space). Storage error when the file cannot be read.
// `read_only` opens the names' own connection as the store's is opened: a writable one
// that never writes still checkpoints and removes the write-ahead log when it is the
// file's last connection to close, as the store's connections do.
std::vector<storage::ChunkHit> find_first_chunks_by_name_cached(
    const std::filesystem::path& database, bool read_only, std::span<const std::string> names,
    std::int64_t limit);

}  // namespace lorvane::retrieval
