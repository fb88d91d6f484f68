#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "storage/sqlite/connection.hpp"

namespace lorvane::storage::sqlite {

struct PoolOptions {
    std::size_t max_connections = 4;
    std::chrono::milliseconds acquire_timeout{30'000};
    std::chrono::milliseconds max_lifetime{1'800'000};
    std::chrono::milliseconds idle_timeout{600'000};
};

// One pooled connection with the times the pool's limits are measured from.
struct PoolEntry {
    Connection connection;
    std::chrono::steady_clock::time_point opened;
    std::chrono::steady_clock::time_point last_used;
};

class ConnectionPool;

// A connection leased from the pool; returning it is the destructor's job.
class PooledConnection {
  public:
    PooledConnection(PooledConnection&&) noexcept = default;
    PooledConnection& operator=(PooledConnection&&) noexcept = delete;
    PooledConnection(const PooledConnection&) = delete;
    PooledConnection& operator=(const PooledConnection&) = delete;
    ~PooledConnection();

    Connection& operator*() const { return entry_->connection; }
    Connection* operator->() const { return &entry_->connection; }

  private:
    friend class ConnectionPool;
    PooledConnection(std::shared_ptr<ConnectionPool> pool, std::unique_ptr<PoolEntry> entry)
        : pool_(std::move(pool)), entry_(std::move(entry)) {}

    std::shared_ptr<ConnectionPool> pool_;
    std::unique_ptr<PoolEntry> entry_;
};

// At most `max_connections` connections, opened on demand with the store's settings,
// handed out to waiting callers in arrival order. Idle and old connections are closed by
// a reaper thread; a connection is checked to be alive before it is handed out.
class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
  public:
    // Opens the first connection at once, so a file that cannot be opened fails here.
    static std::shared_ptr<ConnectionPool> create(std::filesystem::path path, OpenMode mode,
                                                  PoolOptions options);
    ~ConnectionPool();
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    // Fails with a Storage error when the pool is closed or no connection frees up in
    // time. Must not be called while the same thread holds every connection.
    PooledConnection acquire();

    // Refuses new acquisitions, closes the idle connections and waits until every leased
    // connection has come back and been closed. Safe to call more than once.
    void close();

    struct Stats {
        std::size_t open = 0;
        std::size_t idle = 0;
        std::size_t waiting = 0;
    };
    Stats stats() const;

    OpenMode mode() const { return mode_; }
    const std::filesystem::path& path() const { return path_; }

  private:
    friend class PooledConnection;
    ConnectionPool(std::filesystem::path path, OpenMode mode, PoolOptions options);

    std::unique_ptr<PoolEntry> open_entry() const;
    bool expired(const PoolEntry& entry, std::chrono::steady_clock::time_point now) const;
    void release(std::unique_ptr<PoolEntry> entry) noexcept;
    // Closes connections outside the lock, then gives their slots back.
    void discard(std::vector<std::unique_ptr<PoolEntry>> entries) noexcept;
    void reap();

    const std::filesystem::path path_;
    const OpenMode mode_;
    const PoolOptions options_;

    mutable std::mutex mutex_;
    std::condition_variable available_;            // a connection or slot may be free; or closed
    std::condition_variable drained_;              // `open_` went down
    std::condition_variable reaper_;               // the idle set or `closed_` changed
    std::deque<std::unique_ptr<PoolEntry>> idle_;  // most recently returned at the back
    std::deque<std::uint64_t> waiters_;            // tickets in arrival order
    std::uint64_t next_ticket_ = 0;
    std::size_t open_ = 0;  // connections that exist or are being opened, idle or leased
    bool closed_ = false;
    std::thread reaper_thread_;
};

}  // namespace lorvane::storage::sqlite
