#pragma once

#include <filesystem>
#include <memory>

#include "storage/sqlite/pool.hpp"

namespace lorvane::storage {

using sqlite::PoolOptions;

// The handle to `rag.sqlite`: a shared pool of connections. Copies share the pool; the
// pool closes with `close_database` or when the last copy is dropped.
class SqliteStore {
  public:
    // Leases a connection for one statement or one transaction.
    sqlite::PooledConnection acquire() const { return owner_->pool->acquire(); }
    bool read_only() const { return owner_->pool->mode() == sqlite::OpenMode::ReadOnly; }
    const std::filesystem::path& path() const { return owner_->pool->path(); }
    sqlite::ConnectionPool::Stats pool_stats() const { return owner_->pool->stats(); }

  private:
    friend SqliteStore open_database(const std::filesystem::path&, const PoolOptions&);
    friend SqliteStore open_database_read_only(const std::filesystem::path&, const PoolOptions&);
    friend void close_database(const SqliteStore&);
    friend void close_database_without_optimize(const SqliteStore&);

    // Closes the pool when the last copy of the handle goes; leases keep only the pool.
    struct Owner {
        explicit Owner(std::shared_ptr<sqlite::ConnectionPool> p) : pool(std::move(p)) {}
        ~Owner() { pool->close(); }
        Owner(const Owner&) = delete;
        Owner& operator=(const Owner&) = delete;
        std::shared_ptr<sqlite::ConnectionPool> pool;
    };
    explicit SqliteStore(std::shared_ptr<sqlite::ConnectionPool> pool)
        : owner_(std::make_shared<Owner>(std::move(pool))) {}

    std::shared_ptr<Owner> owner_;
};

// Creates the parent folder and the file when missing and opens the writable pool (WAL,
// synchronous NORMAL, foreign keys, 5 s busy time-out). Creates no tables: writers call
// `run_migrations` next. Io error for the folder, Storage error for the file.
SqliteStore open_database(const std::filesystem::path& path, const PoolOptions& options = {});

// Opens an existing file read-only (foreign keys, 5 s busy time-out); creates nothing and
// leaves the journal mode alone. A missing or unreadable file is a Config error that tells
// the user to ingest once first.
SqliteStore open_database_read_only(const std::filesystem::path& path,
                                    const PoolOptions& options = {});

// Config error unless the file holds both `documents` and `chunks`.
void check_schema_present(const SqliteStore& store);

// The command line's close: lets SQLite refresh its planner statistics
// ("PRAGMA optimize;" under an analysis limit), then closes every connection. A failing
// optimise step is ignored.
void close_database(const SqliteStore& store);

// The engine's close: no statement runs; idle connections close at once and the call
// waits until every leased connection has come back and been closed.
void close_database_without_optimize(const SqliteStore& store);

}  // namespace lorvane::storage
