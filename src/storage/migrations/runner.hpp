#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "storage/migrations/embedded.hpp"
#include "storage/sqlite/connection.hpp"
#include "storage/sqlite/store.hpp"

namespace lorvane::storage {

// Applies the embedded migrations that the file has not received yet, on one connection
// of a writable store, then creates the store's own indexes that no migration lists. Every
// failure is an AppError Migrate.
//
// Those indexes serve queries of this program only, change no table and are created with
// IF NOT EXISTS on every run: a new migration for them would make every other program that
// opens the same file refuse it, as it refuses any applied version it does not know.
void run_migrations(const SqliteStore& store);

}  // namespace lorvane::storage

namespace lorvane::storage::migrations {

// The table that records the applied versions with their checksums.
inline constexpr std::string_view kBookkeepingTable = "schema_migrations";

using Checksum = std::array<std::uint8_t, 48>;

// SHA-384 of the migration's SQL text.
Checksum checksum(std::string_view sql);

// The runner over any ascending list of migrations: refuses a file with a partially
// applied version, an applied version not in the list or an applied migration whose
// checksum changed; then applies each missing migration in one transaction together with
// its bookkeeping row.
void apply_migrations(sqlite::Connection& connection, std::span<const Migration> migrations);

}  // namespace lorvane::storage::migrations
