/*
 * Drives the SQLite layer from single statements up to the connection pool, each test on database
 * files in a temp folder of its own. The statement tests open raw connections, while the later
 * ones go through a store, whose connections are leased with `acquire` and go back when the lease
 * leaves scope. Tables exist only after `run_migrations`, so a test that reads or writes sessions
 * runs it first on a writable store. Tests with threads wait on observed state through
 * `eventually`, not on a guess about timing, before they take the step under test.
 */
#include "storage/sqlite/store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "storage/migrations/runner.hpp"
#include "storage/sqlite/query.hpp"
#include "storage/sqlite/sessions.hpp"
#include "store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace lorvane::storage {
namespace {

using namespace std::chrono_literals;
using lorvane::test::TempDir;
using test::capture_error;

std::string journal_mode(sqlite::Connection& c) {
    return sqlite::query_optional(c, "SELECT journal_mode AS v FROM pragma_journal_mode()",
                                  [](const sqlite::Row& row) { return row.text("v"); })
        .value_or("");
}

// Polls for a condition that another thread brings about; false after two seconds.
template <class F>
bool eventually(F condition) {
    // 400 rounds with a 5 ms sleep in each make up the two seconds; the time the condition itself
    // takes comes on top.
    for (int i = 0; i < 400; ++i) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    // One last check catches a condition that came true during the final sleep.
    return condition();
}

// A kept statement is prepared again by SQLite when another connection changes the
// schema; its rows must then be read by the new column names.
TEST(Statement, KeptStatementReadsItsColumnsAfterTheSchemaChanged) {
    TempDir dir;
    const auto file = dir / "kept.sqlite";
    sqlite::Connection reader(file, sqlite::OpenMode::Writable);
    reader.exec("CREATE TABLE t (x TEXT); INSERT INTO t VALUES ('one')");
    sqlite::Statement select = reader.prepare("SELECT * FROM t");
    // Stepping once before the change ties the statement to the one-column table, so a column map
    // built now would be out of date later.
    ASSERT_TRUE(select.step());
    EXPECT_EQ(select.row().text("x"), "one");
    // Ends the read. In rollback journal mode an open read keeps its shared lock, and the other
    // connection's ALTER could not commit.
    select.reset();

    sqlite::Connection writer(file, sqlite::OpenMode::Writable);
    writer.exec("ALTER TABLE t ADD COLUMN y TEXT DEFAULT 'two'");
    // `SELECT *` now expands to two columns, and the row stored earlier answers `y` with the
    // column's default.
    ASSERT_TRUE(select.step());
    EXPECT_EQ(select.row().text("x"), "one");
    EXPECT_EQ(select.row().text("y"), "two");
}

// The cached statement of a text serves every later run with its new parameters, also
// when a run ended early or failed, and the same text run again while its rows are read
// gets a statement of its own.
TEST(Statement, CachedStatementsServeEveryRunAndNestedRunsOfOneText) {
    TempDir dir;
    sqlite::Connection c(dir / "cached.sqlite", sqlite::OpenMode::Writable);
    c.exec("CREATE TABLE t (x INTEGER PRIMARY KEY, y TEXT)");
    // One text object is used for each insert, so the later runs can be served by the statement
    // kept for the first.
    constexpr std::string_view insert = "INSERT INTO t (x, y) VALUES (?, ?)";
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(sqlite::execute(c, insert, i, std::to_string(i * 10)), 1u);
    }
    // This run fails on the primary key; the insert of key 4 below shows that neither the error
    // nor the old parameters stay with the statement.
    EXPECT_THROW(sqlite::execute(c, insert, 1, "again"), domain::AppError);  // the key is taken
    EXPECT_EQ(sqlite::execute(c, insert, 4, "40"), 1u);

    constexpr std::string_view select = "SELECT y FROM t WHERE x >= ? ORDER BY x";
    auto text = [](const sqlite::Row& row) { return row.text("y"); };
    EXPECT_EQ(sqlite::query_optional(c, select, text, 2), "20");  // stops after one row
    std::vector<std::string> pairs;
    // The outer run reads x >= 3, giving "30" and "40", and for each row the inner run of the same
    // text asks for x >= 4, giving "40". With one shared statement the inner run would rebind and
    // restart the outer one. The callback's 0 is a filler; the result is gathered in `pairs`.
    sqlite::query_all(
        c, select,
        [&](const sqlite::Row& row) {
            auto inner = sqlite::query_all(c, select, text, 4);
            pairs.push_back(row.text("y") + ":" + (inner.empty() ? "" : inner.front()));
            return 0;
        },
        3);
    EXPECT_EQ(pairs, (std::vector<std::string>{"30:40", "40:40"}));

    // A lease that ended mid-read holds no read lock: another connection can write and
    // this one reads what it wrote.
    sqlite::Connection other(dir / "cached.sqlite", sqlite::OpenMode::Writable);
    other.exec("UPDATE t SET y = 'changed' WHERE x = 2");
    EXPECT_EQ(sqlite::query_optional(c, select, text, 2), "changed");
    EXPECT_EQ(sqlite::query_count(c, "SELECT COUNT(*) FROM t WHERE x > ?", 1), 3);
}

TEST(OpenDatabase, CreatesFoldersAndAppliesTheWritableSettings) {
    TempDir dir;
    const auto path = dir / "a" / "b" / "rag.sqlite";
    SqliteStore store = open_database(path);
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_FALSE(store.read_only());
    auto c = store.acquire();
    EXPECT_EQ(journal_mode(*c), "wal");
    EXPECT_EQ(sqlite::query_count(*c, "PRAGMA synchronous"), 1);  // NORMAL
    EXPECT_EQ(sqlite::query_count(*c, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(sqlite::query_count(*c, "PRAGMA busy_timeout"), 5000);
    // Opening creates no tables; that is left to `run_migrations`.
    EXPECT_EQ(sqlite::query_count(*c, "SELECT COUNT(*) FROM sqlite_master"), 0);
}

TEST(OpenDatabase, ReportsAFolderThatCannotBeMadeAndAFileThatIsNoDatabase) {
    TempDir dir;
    lorvane::test::write_file(dir / "blocker", "a file where a folder should be");
    domain::AppError folder = capture_error([&] { open_database(dir / "blocker" / "rag.sqlite"); });
    EXPECT_EQ(folder.kind(), domain::ErrorKind::Io);
    // The error names the folder that could not be made, not the database file inside it.
    EXPECT_EQ(folder.path(), dir / "blocker");

    // SQLite looks at a file's header only when it first reads it, so this error shows that
    // opening already touches the content.
    lorvane::test::write_file(dir / "junk.sqlite", std::string(4096, 'x'));
    domain::AppError junk = capture_error([&] { open_database(dir / "junk.sqlite"); });
    EXPECT_EQ(junk.kind(), domain::ErrorKind::Storage);
    EXPECT_NE(junk.detail().find("not a database"), std::string::npos) << junk.detail();
}

TEST(OpenDatabaseReadOnly, MissingFileIsAConfigErrorAndStaysMissing) {
    TempDir dir;
    const auto path = dir / "data" / "rag.sqlite";
    domain::AppError e = capture_error([&] { open_database_read_only(path); });
    EXPECT_EQ(e.kind(), domain::ErrorKind::Config);
    EXPECT_EQ(e.detail(), "knowledge base database does not exist: " + path.string() +
                              " (run one ingest in the desktop app or the CLI first)");
    // The folder must not appear either, since a read-only open has no business creating one.
    EXPECT_FALSE(std::filesystem::exists(dir / "data"));
}

TEST(OpenDatabaseReadOnly, ChecksTheSchemaRefusesWritesAndKeepsTheJournalMode) {
    TempDir dir;
    const auto path = dir / "rag.sqlite";
    {
        // A file in the default rollback journal mode holding `documents` only.
        sqlite::Connection c(path, sqlite::OpenMode::Writable);
        c.exec("CREATE TABLE documents (doc_id TEXT PRIMARY KEY)");
    }
    {
        SqliteStore store = open_database_read_only(path);
        EXPECT_TRUE(store.read_only());
        // One table out of the schema is not enough: the file opens, and the separate schema check
        // is what rejects it.
        domain::AppError e = capture_error([&] { check_schema_present(store); });
        EXPECT_EQ(e.kind(), domain::ErrorKind::Config);
        EXPECT_EQ(e.detail(),
                  "the database has no index tables yet (schema not initialized). Run one ingest "
                  "in the desktop app or the CLI, then connect read-only");
        auto c = store.acquire();
        // A writable open would have switched the file to "wal"; "delete" shows that the read-only
        // open left the mode alone.
        EXPECT_EQ(journal_mode(*c), "delete");
        EXPECT_EQ(sqlite::query_count(*c, "PRAGMA foreign_keys"), 1);
        EXPECT_EQ(sqlite::query_count(*c, "PRAGMA busy_timeout"), 5000);
    }
    const auto full = dir / "full.sqlite";
    {
        // The writer lives in its own scope, so its store is gone before the file is opened
        // read-only.
        SqliteStore writer = open_database(full);
        run_migrations(writer);
    }
    SqliteStore store = open_database_read_only(full);
    check_schema_present(store);
    EXPECT_TRUE(list_sessions(store, 10).empty());
    domain::AppError write =
        capture_error([&] { create_session(store, "s1", std::nullopt, "all"); });
    EXPECT_EQ(write.kind(), domain::ErrorKind::Storage);
    EXPECT_NE(write.detail().find("readonly"), std::string::npos) << write.detail();
}

TEST(CloseDatabase, BothClosesEndTheStoreAndWaitForLeasedConnections) {
    // Both ways of closing have to meet the same expectations, so one body runs for each.
    for (bool optimize : {true, false}) {
        SCOPED_TRACE(optimize);
        TempDir dir;
        SqliteStore store = open_database(dir / "rag.sqlite");
        run_migrations(store);
        std::atomic<bool> returned{false};
        std::atomic<bool> leased{false};
        std::thread user([&] {
            auto c = store.acquire();
            leased = true;
            std::this_thread::sleep_for(100ms);
            // Set while `c` is still leased, because the lease ends only when the lambda returns.
            // A close that waits for the lease therefore finds the flag true.
            returned = true;
        });
        // Closing before the thread has its lease would make its `acquire` fail instead of testing
        // the wait.
        ASSERT_TRUE(eventually([&] { return leased.load(); }));
        if (optimize) {
            close_database(store);
        } else {
            close_database_without_optimize(store);
        }
        EXPECT_TRUE(returned);
        EXPECT_EQ(store.pool_stats().open, 0u);
        user.join();
        domain::AppError e = capture_error([&] { list_sessions(store, 1); });
        EXPECT_EQ(e.kind(), domain::ErrorKind::Storage);
        EXPECT_EQ(e.detail(), "the connection pool is closed");
        close_database(store);  // a second close is harmless
    }
}

TEST(ConnectionPool, ManyRequestersShareFourConnectionsAndLoseNothing) {
    TempDir dir;
    SqliteStore store = open_database(dir / "rag.sqlite");
    run_migrations(store);
    constexpr int kThreads = 12;
    constexpr int kPerThread = 20;
    std::atomic<std::size_t> most_open{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is captured by value because the loop goes on changing it while the threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                const std::string id = "s" + std::to_string(t) + "-" + std::to_string(i);
                create_session(store, id, std::nullopt, "all");
                insert_message(store, {"m" + id, id, "user", "hello", std::nullopt, std::nullopt});
                std::size_t open = store.pool_stats().open;
                std::size_t seen = most_open.load();
                // Raises the shared maximum without a lock: a failed exchange reloads `seen`, and
                // the loop ends once the maximum is at least `open`.
                while (open > seen && !most_open.compare_exchange_weak(seen, open)) {
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_LE(most_open.load(), 4u);
    // 12 threads with 20 sessions each make 240, well under the limit of 1000 passed here, so a
    // lost row would show.
    EXPECT_EQ(list_sessions(store, 1000).size(), std::size_t{kThreads * kPerThread});
    auto c = store.acquire();
    EXPECT_EQ(sqlite::query_count(*c, "SELECT COUNT(*) FROM messages"), kThreads * kPerThread);
}

TEST(ConnectionPool, WaitersAreServedInArrivalOrder) {
    TempDir dir;
    sqlite::PoolOptions options;
    SqliteStore store = open_database(dir / "rag.sqlite", options);
    // Holding all four connections of the default pool forces each later request into the queue.
    std::vector<sqlite::PooledConnection> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(store.acquire());
    }
    std::mutex mutex;
    std::vector<int> served;
    std::vector<std::thread> waiters;
    for (int k = 0; k < 6; ++k) {
        waiters.emplace_back([&, k] {
            auto c = store.acquire();
            // The lock is declared after the lease and so is released before it. The number is
            // recorded while the connection is still held, which makes the order in `served` the
            // order of service.
            std::lock_guard lock(mutex);
            served.push_back(k);
        });
        // The next waiter starts only once this one is queued.
        ASSERT_TRUE(eventually(
            [&] { return store.pool_stats().waiting == static_cast<std::size_t>(k + 1); }));
    }
    // The other three stay leased until the test ends, so two waiters cannot run at once and swap
    // their entries.
    held.pop_back();  // one connection now passes from waiter to waiter
    for (auto& waiter : waiters) {
        waiter.join();
    }
    EXPECT_EQ(served, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(ConnectionPool, TimesOutWhenNoConnectionFreesUp) {
    TempDir dir;
    sqlite::PoolOptions options;
    options.max_connections = 1;
    options.acquire_timeout = 50ms;
    SqliteStore store = open_database(dir / "rag.sqlite", options);
    auto held = store.acquire();
    domain::AppError e = capture_error([&] { store.acquire(); });
    EXPECT_EQ(e.kind(), domain::ErrorKind::Storage);
    EXPECT_EQ(e.detail(), "timed out after 50 ms waiting for a free database connection");
    // A request that gave up must also leave the queue, or a connection freed later could be
    // handed to nobody.
    EXPECT_EQ(store.pool_stats().waiting, 0u);
}

TEST(ConnectionPool, ClosesIdleAndOldConnections) {
    struct Case {
        const char* name;
        std::chrono::milliseconds idle_timeout;
        std::chrono::milliseconds max_lifetime;
    };
    // Each case sets one limit to 30 ms and the other to an hour, so only the named limit can
    // close the connection within the polling time.
    for (const Case& tc : {Case{"idle", 30ms, 1h}, Case{"lifetime", 1h, 30ms}}) {
        SCOPED_TRACE(tc.name);
        TempDir dir;
        sqlite::PoolOptions options;
        options.idle_timeout = tc.idle_timeout;
        options.max_lifetime = tc.max_lifetime;
        SqliteStore store = open_database(dir / "rag.sqlite", options);
        run_migrations(store);
        // Polling reads the statistics only; leasing a connection here would keep it from being
        // idle.
        EXPECT_TRUE(eventually([&] { return store.pool_stats().open == 0; }));
        // The pool opens a fresh connection on demand afterwards.
        EXPECT_TRUE(list_sessions(store, 1).empty());
    }
}

}  // namespace
}  // namespace lorvane::storage
