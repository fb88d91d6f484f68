/*
 * Lends SQLite connections to callers in arrival order and takes them back when the lease is
 * destroyed. `acquire` reserves a slot in `open_` under the mutex, then checks or opens the
 * connection with the mutex released, so slow database work does not block other callers.
 * `release` puts a connection back in `idle_` or passes it to `discard`, which closes it before
 * giving up its slot. A reaper thread removes idle entries that reach a time limit, and `close`
 * stops that thread and waits for `open_` to reach zero.
 */
#include "storage/sqlite/pool.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "domain/error.hpp"

namespace lorvane::storage::sqlite {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBusyTimeoutMs = 5'000;

Connection open_with_settings(const std::filesystem::path& path, OpenMode mode) {
    Connection connection(path, mode);
    connection.set_busy_timeout(kBusyTimeoutMs);
    if (mode == OpenMode::Writable) {
        connection.exec("PRAGMA journal_mode = WAL");
        connection.exec("PRAGMA synchronous = NORMAL");
    }
    // SQLite keeps this setting per connection, so it has to run on each one the pool opens.
    connection.exec("PRAGMA foreign_keys = ON");
    return connection;
}

bool alive(Connection& connection) {
    try {
        connection.exec("SELECT 1");
        return true;
    } catch (const domain::AppError&) {
        return false;
    }
}

domain::AppError closed_error() {
    return domain::AppError::storage("the connection pool is closed");
}

}  // namespace

PooledConnection::~PooledConnection() {
    // A moved-from lease has a null `entry_` and must return nothing. `pool_` keeps the pool alive
    // until `release` has finished.
    if (entry_) {
        pool_->release(std::move(entry_));
    }
}

std::shared_ptr<ConnectionPool> ConnectionPool::create(std::filesystem::path path, OpenMode mode,
                                                       PoolOptions options) {
    std::shared_ptr<ConnectionPool> pool(
        new ConnectionPool(std::move(path), mode, std::move(options)));
    pool->idle_.push_back(pool->open_entry());
    pool->open_ = 1;
    // The thread holds a raw pointer because a shared one would keep the pool from ever being
    // destroyed. `close`, which the destructor calls, joins it before the members go.
    pool->reaper_thread_ = std::thread([raw = pool.get()] { raw->reap(); });
    return pool;
}

ConnectionPool::ConnectionPool(std::filesystem::path path, OpenMode mode, PoolOptions options)
    : path_(std::move(path)), mode_(mode), options_(std::move(options)) {}

ConnectionPool::~ConnectionPool() {
    close();
}

std::unique_ptr<PoolEntry> ConnectionPool::open_entry() const {
    auto now = Clock::now();
    return std::make_unique<PoolEntry>(PoolEntry{open_with_settings(path_, mode_), now, now});
}

// Whichever limit is reached first decides. With the defaults, a connection opened at minute 0 and
// last returned at minute 12 expires at minute 22; one returned at minute 25 expires at minute 30.
bool ConnectionPool::expired(const PoolEntry& entry, Clock::time_point now) const {
    return now - entry.opened >= options_.max_lifetime ||
           now - entry.last_used >= options_.idle_timeout;
}

PooledConnection ConnectionPool::acquire() {
    const auto deadline = Clock::now() + options_.acquire_timeout;
    std::unique_lock lock(mutex_);
    if (closed_) {
        throw closed_error();
    }
    const std::uint64_t ticket = next_ticket_++;
    waiters_.push_back(ticket);
    // Removes the ticket wherever it stands in the queue. All waiters are woken because only the
    // one now at the front can proceed, and a single notification might reach another.
    auto leave_queue = [&] {
        waiters_.erase(std::find(waiters_.begin(), waiters_.end(), ticket));
        available_.notify_all();
    };
    auto my_turn = [&] {
        return closed_ ||
               (waiters_.front() == ticket && (!idle_.empty() || open_ < options_.max_connections));
    };
    if (!available_.wait_until(lock, deadline, my_turn)) {
        leave_queue();
        throw domain::AppError::storage(
            fmt::format("timed out after {} ms waiting for a free database connection",
                        options_.acquire_timeout.count()));
    }
    if (closed_) {
        leave_queue();
        throw closed_error();
    }
    waiters_.pop_front();
    // Either an idle connection or a free slot is ours now; its slot stays counted in
    // `open_` while it is checked or opened outside the lock.
    std::unique_ptr<PoolEntry> entry;
    if (!idle_.empty()) {
        // Taking the most recently returned entry lets the others stay unused long enough to reach
        // the idle time-out.
        entry = std::move(idle_.back());
        idle_.pop_back();
    } else {
        ++open_;
    }
    available_.notify_all();
    lock.unlock();

    // The reaper may not have got to an expired entry yet. Dropping it here keeps its slot, so the
    // replacement below does not raise `open_`.
    if (entry && (expired(*entry, Clock::now()) || !alive(entry->connection))) {
        entry.reset();
    }
    if (!entry) {
        try {
            entry = open_entry();
        } catch (...) {
            // The reserved slot must be given back, or the pool would shrink by one with each
            // failed open and `close` would wait forever.
            lock.lock();
            --open_;
            available_.notify_all();
            drained_.notify_all();
            throw;
        }
    }
    return PooledConnection(shared_from_this(), std::move(entry));
}

void ConnectionPool::release(std::unique_ptr<PoolEntry> entry) noexcept {
    if (entry->connection.in_transaction()) {
        // Never hand a later caller someone else's open transaction.
        try {
            entry->connection.exec("ROLLBACK");
        } catch (const domain::AppError&) {
            entry.reset();
        }
    }
    auto now = Clock::now();
    std::unique_lock lock(mutex_);
    if (entry && !closed_ && now - entry->opened < options_.max_lifetime) {
        entry->last_used = now;
        idle_.push_back(std::move(entry));
        available_.notify_all();
        reaper_.notify_all();
        return;
    }
    lock.unlock();
    std::vector<std::unique_ptr<PoolEntry>> gone;
    // `entry` may be null here after a failed rollback. The vector still has one element, so
    // `discard` gives back exactly one slot.
    gone.push_back(std::move(entry));
    discard(std::move(gone));
}

void ConnectionPool::discard(std::vector<std::unique_ptr<PoolEntry>> entries) noexcept {
    std::size_t count = entries.size();
    // Closing comes before the count drops, so a waiter cannot open a replacement while the old
    // connections still exist.
    entries.clear();
    std::lock_guard lock(mutex_);
    open_ -= count;
    available_.notify_all();
    drained_.notify_all();
}

void ConnectionPool::reap() {
    std::unique_lock lock(mutex_);
    while (!closed_) {
        auto now = Clock::now();
        std::vector<std::unique_ptr<PoolEntry>> expired_entries;
        auto next = Clock::time_point::max();
        for (auto it = idle_.begin(); it != idle_.end();) {
            if (expired(**it, now)) {
                expired_entries.push_back(std::move(*it));
                it = idle_.erase(it);
            } else {
                next = std::min({next, (*it)->opened + options_.max_lifetime,
                                 (*it)->last_used + options_.idle_timeout});
                ++it;
            }
        }
        if (!expired_entries.empty()) {
            lock.unlock();
            discard(std::move(expired_entries));
            lock.lock();
            // The idle set and `closed_` may have changed while the lock was released, so both are
            // examined afresh.
            continue;
        }
        if (next == Clock::time_point::max()) {
            reaper_.wait(lock);
        } else {
            reaper_.wait_until(lock, next);
        }
    }
}

void ConnectionPool::close() {
    std::unique_lock lock(mutex_);
    const bool first = !closed_;
    closed_ = true;
    std::vector<std::unique_ptr<PoolEntry>> idle;
    for (auto& entry : idle_) {
        idle.push_back(std::move(entry));
    }
    idle_.clear();
    available_.notify_all();
    reaper_.notify_all();
    lock.unlock();
    // Joined without the lock, which the reaper needs in order to see `closed_`. The thread is not
    // joinable when `create` failed on its first connection.
    if (first && reaper_thread_.joinable()) {
        reaper_thread_.join();
    }
    if (!idle.empty()) {
        discard(std::move(idle));
    }
    lock.lock();
    // Leases still out are discarded by `release` once `closed_` is set. A thread that calls this
    // while holding a lease would wait for itself.
    drained_.wait(lock, [&] { return open_ == 0; });
}

ConnectionPool::Stats ConnectionPool::stats() const {
    std::lock_guard lock(mutex_);
    return Stats{open_, idle_.size(), waiters_.size()};
}

}  // namespace lorvane::storage::sqlite
