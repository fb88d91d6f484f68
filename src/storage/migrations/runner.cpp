/*
 * Brings a database to the current schema and records each applied step with its SHA-384 checksum
 * in schema_migrations. run_migrations takes a pooled connection, passes it to apply_migrations
 * and then executes kChunkCountsIndex, which is not a numbered step. Inside, apply_all first
 * checks the recorded history against the given list, then runs the missing steps through
 * apply_one, one transaction each.
 */
#include "storage/migrations/runner.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "domain/error.hpp"
#include "storage/sqlite/chunks.hpp"
#include "storage/sqlite/query.hpp"

namespace lorvane::storage {

void run_migrations(const SqliteStore& store) {
    // Optional, so that the try covers only acquire; apply_migrations converts its own errors.
    std::optional<sqlite::PooledConnection> connection;
    try {
        connection.emplace(store.acquire());
    } catch (const domain::AppError& e) {
        // Changes the kind to Migrate but keeps the lock conflict flag, so a caller can still tell
        // a busy database from a broken one.
        throw domain::AppError::migrate(e.detail()).with_lock_conflict(e.lock_conflict());
    }
    migrations::apply_migrations(**connection, migrations::embedded_migrations());
    // Runs on each call that gets this far, without version or checksum, and after the steps so
    // that their tables exist.
    try {
        (*connection)->exec(kChunkCountsIndex);
    } catch (const domain::AppError& e) {
        throw domain::AppError::migrate(e.detail()).with_lock_conflict(e.lock_conflict());
    }
}

}  // namespace lorvane::storage

namespace lorvane::storage::migrations {

namespace {

using sqlite::Connection;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kCreateBookkeeping =
    "CREATE TABLE IF NOT EXISTS schema_migrations ("
    "version BIGINT PRIMARY KEY, "
    "description TEXT NOT NULL, "
    "installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, "
    "success BOOLEAN NOT NULL, "
    "checksum BLOB NOT NULL, "
    "execution_time BIGINT NOT NULL)";

Bytes read_checksum(const sqlite::Row& row) {
    // An unreadable checksum becomes an empty one, which cannot equal the 48 bytes of a SHA-384,
    // so the step counts as modified rather than missing.
    auto blob = row.blob_if_readable("checksum");
    return blob ? Bytes(blob->begin(), blob->end()) : Bytes{};
}

bool same(const Bytes& stored, const Checksum& expected) {
    return std::equal(stored.begin(), stored.end(), expected.begin(), expected.end());
}

domain::AppError modified(std::int64_t version) {
    return domain::AppError::migrate(
        fmt::format("migration {} was previously applied but has been modified", version));
}

// Runs one missing migration; false when another connection applied it first.
bool apply_one(Connection& connection, const Migration& migration, const Checksum& sum) {
    sqlite::Transaction transaction(connection);
    // Looked up again inside the transaction, because apply_all read its list earlier and another
    // connection may have applied the step since.
    auto raced = sqlite::query_optional(connection,
                                        "SELECT checksum FROM schema_migrations WHERE version = ?",
                                        read_checksum, migration.version);
    if (raced) {
        if (!same(*raced, sum)) {
            throw modified(migration.version);
        }
        return false;
    }
    try {
        connection.exec(migration.sql);
    } catch (const domain::AppError& e) {
        throw domain::AppError::migrate(
            fmt::format("while executing migration {}: {}", migration.version, e.detail()))
            .with_lock_conflict(e.lock_conflict());
    }
    // Written in the same transaction as the step, so the two are committed together; -1 stands
    // until apply_all stores the time taken.
    sqlite::execute(connection,
                    "INSERT INTO schema_migrations "
                    "(version, description, success, checksum, execution_time) "
                    "VALUES (?, ?, 1, ?, -1)",
                    migration.version, migration.description, std::span<const std::uint8_t>(sum));
    transaction.commit();
    return true;
}

void apply_all(Connection& connection, std::span<const Migration> migrations) {
    connection.exec(kCreateBookkeeping);

    // The code here records only success = 1, together with the step itself; a row with 0 stops
    // the run before a step is tried.
    auto partial = sqlite::query_optional(
        connection, "SELECT version FROM schema_migrations WHERE success = 0 ORDER BY version",
        [](const sqlite::Row& row) { return row.integer("version"); });
    if (partial) {
        throw domain::AppError::migrate(fmt::format(
            "migration {} is partially applied; repair the database file, then delete the row "
            "of version {} from the {} table",
            *partial, *partial, kBookkeepingTable));
    }

    std::map<std::int64_t, Bytes> applied;
    for (auto& [version, stored] : sqlite::query_all(
             connection, "SELECT version, checksum FROM schema_migrations ORDER BY version",
             [](const sqlite::Row& row) {
                 return std::pair{row.integer("version"), read_checksum(row)};
             })) {
        applied.emplace(version, std::move(stored));
    }
    // Refuses a database that records a step outside the list, before a step is applied: with
    // steps 1 to 5 given, a recorded 6 ends here.
    for (const auto& [version, stored] : applied) {
        const bool known = std::any_of(migrations.begin(), migrations.end(),
                                       [&](const Migration& m) { return m.version == version; });
        if (!known) {
            throw domain::AppError::migrate(fmt::format(
                "migration {} was previously applied but is missing in the resolved migrations",
                version));
        }
    }

    // Steps run in the order given, not sorted by version. A gap is filled: with 1 and 3 recorded,
    // 2 still runs.
    for (const Migration& migration : migrations) {
        const Checksum sum = checksum(migration.sql);
        if (auto it = applied.find(migration.version); it != applied.end()) {
            if (!same(it->second, sum)) {
                throw modified(migration.version);
            }
            continue;
        }
        const auto started = std::chrono::steady_clock::now();
        if (!apply_one(connection, migration, sum)) {
            continue;
        }
        const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now() - started)
                                 .count();
        // In nanoseconds, taken around the whole transaction and stored after its commit; if this
        // update fails, the step stays applied with -1.
        sqlite::execute(connection,
                        "UPDATE schema_migrations SET execution_time = ? WHERE version = ?",
                        static_cast<std::int64_t>(elapsed), migration.version);
    }
}

}  // namespace

Checksum checksum(std::string_view sql) {
    Checksum digest{};
    unsigned int size = 0;
    if (EVP_Digest(sql.data(), sql.size(), digest.data(), &size, EVP_sha384(), nullptr) != 1 ||
        size != digest.size()) {
        throw domain::AppError::migrate("could not compute the SHA-384 checksum of a migration");
    }
    return digest;
}

void apply_migrations(Connection& connection, std::span<const Migration> migrations) {
    try {
        apply_all(connection, migrations);
    } catch (const domain::AppError& e) {
        // Migrate errors already carry their final message and pass unchanged; AppErrors of other
        // kinds, such as from a bookkeeping query, are converted below.
        if (e.kind() == domain::ErrorKind::Migrate) {
            throw;
        }
        throw domain::AppError::migrate(e.detail()).with_lock_conflict(e.lock_conflict());
    }
}

}  // namespace lorvane::storage::migrations
