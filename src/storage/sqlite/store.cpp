/*
 * Opens, checks and closes the knowledge base database behind `SqliteStore`. Both open functions
 * prepare or test the path, then build a pool that opens its first connection immediately. Closing
 * acts on the shared pool, so other copies of the handle can no longer acquire afterwards.
 */
#include "storage/sqlite/store.hpp"

#include <sys/stat.h>

#include <system_error>

#include <fmt/format.h>

#include "domain/error.hpp"
#include "storage/sqlite/query.hpp"

namespace lorvane::storage {

SqliteStore open_database(const std::filesystem::path& path, const PoolOptions& options) {
    const std::filesystem::path parent = path.parent_path();
    // A bare file name has an empty parent, and there is no folder to create.
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) {
            throw domain::AppError::io(parent, ec);
        }
    }
    return SqliteStore(sqlite::ConnectionPool::create(path, sqlite::OpenMode::Writable, options));
}

SqliteStore open_database_read_only(const std::filesystem::path& path, const PoolOptions& options) {
    struct stat metadata {};
    // Tested before the pool is built, so that a missing file gives this advice instead of an open
    // error.
    if (::stat(path.c_str(), &metadata) != 0) {
        throw domain::AppError::config(fmt::format(
            "knowledge base database does not exist: {} (run one ingest in the desktop app or "
            "the CLI first)",
            path.string()));
    }
    return SqliteStore(sqlite::ConnectionPool::create(path, sqlite::OpenMode::ReadOnly, options));
}

void check_schema_present(const SqliteStore& store) {
    auto connection = store.acquire();
    std::int64_t tables = sqlite::query_count(
        *connection,
        "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN ('documents', "
        "'chunks')");
    // Having just one of the two tables counts 1 and is refused as well.
    if (tables < 2) {
        throw domain::AppError::config(
            "the database has no index tables yet (schema not initialized). Run one ingest in "
            "the desktop app or the CLI, then connect read-only");
    }
}

void close_database(const SqliteStore& store) {
    try {
        // The lease must end with this block, because `close` below waits for every lease and
        // would otherwise never return.
        auto connection = store.acquire();
        connection->exec("PRAGMA analysis_limit = 400; PRAGMA optimize;");
    } catch (const domain::AppError&) {
        // Statistics are an optimisation only; the close goes on.
    }
    store.owner_->pool->close();
}

void close_database_without_optimize(const SqliteStore& store) {
    store.owner_->pool->close();
}

}  // namespace lorvane::storage
