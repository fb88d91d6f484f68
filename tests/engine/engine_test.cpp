/*
 * Exercises the engine through its public calls: opening it writable, read-only or with a
 * fallback, ingesting, reading its status and closing it. The tests share one model: readers and a
 * writer compete for the engine's lock, and the store set behind that lock can be taken out, which
 * makes later calls fail with a "rebuilding" error instead of blocking. Real SQLite, BM25 and
 * vector stores are created in a temporary folder per case, and locks held by a second process
 * stand in for another running program. Timing-sensitive tests order their threads with a gate or
 * by polling the lock, because the order of events is what they check.
 */
#include "engine/engine.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "domain/error.hpp"
#include "engine/engine_ingest.hpp"
#include "engine/engine_status.hpp"
#include "engine/stores_fixture.hpp"
#include "storage/sqlite/connection.hpp"
#include "storage/sqlite/query.hpp"
#include "storage/writer_lock.hpp"
#include "support/capture_error.hpp"
#include "support/llm_server.hpp"
#include "support/log_capture.hpp"
#include "support/other_process.hpp"

namespace lorvane::engine::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lorvane::test::capture_error;

// Counts matches that may overlap, since the search resumes one character after the last hit: "aa"
// is found twice in "aaa". An empty piece matches at each position, so it gives the text's size
// plus one.
std::size_t count_of(const std::string& text, const std::string& piece) {
    std::size_t n = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        ++n;
    return n;
}

// Keeps the reader alive until the query returns, so the store set cannot be taken out underneath
// it. Do not call this from a thread that holds an EngineWriter on the same engine, as the reader
// would wait for that very thread.
std::int64_t table_count(const Engine& engine, const std::string& sql) {
    const EngineReader reader(engine);
    return storage::sqlite::query_count(*reader->stores.store.acquire(), sql);
}

// A gate a callback waits at until the test opens it.
struct Gate {
    // Guards both flags. The two kinds of waiter share one condition variable, which is why both
    // notifications use notify_all: waking a single thread could pick the one whose flag has not
    // changed.
    std::mutex mutex;
    std::condition_variable changed;
    bool reached = false;
    bool open = false;

    // Announces the arrival before it sleeps, and the wait gives the mutex up so that the test
    // thread can see the flag and later open the gate.
    void wait_here() {
        std::unique_lock lock(mutex);
        reached = true;
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
    }
    // Returns at once if the callback has already arrived, so it does not matter which thread gets
    // here first.
    void wait_reached() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return reached; });
    }
    // Sets the flag under the mutex so that a waiter cannot check it, find it closed and then miss
    // the notification. The gate stays open afterwards, so a later wait_here passes straight
    // through.
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

using lorvane::test::kHoldFlock;
using lorvane::test::kHoldWrite;
using lorvane::test::OtherProcess;

// Follows one engine through its life: the open creates the file and its tables, and the close
// leaves an object that still exists but answers calls with an error.
TEST(Engine, WritableOpenCreatesAndMigratesAndCloseEmptiesIt) {
    StoresFolder folder;
    std::shared_ptr<Engine> engine = open_engine_writable(folder.config);
    EXPECT_FALSE(engine->read_only);
    EXPECT_FALSE(engine->ingest_running);
    EXPECT_TRUE(fs::exists(folder.config.sqlite_path));
    // A row in the migrations table shows that the schema was built, where the check above would
    // also accept an empty file.
    EXPECT_GT(table_count(*engine, "SELECT COUNT(*) FROM schema_migrations"), 0);
    {
        // The block ends this reader, and with it the lock it holds, before the engine is closed
        // below on the same thread.
        const EngineReader reader(*engine);
        EXPECT_FALSE(reader->stores.bm25->writable()) << "an open never takes the BM25 lock";
        EXPECT_EQ(reader->llm, nullptr);
    }

    close_engine(*engine);
    // The engine object outlives its stores, so a call after the close is a reported error rather
    // than a use of freed stores. The text is the one given while a writer has the store set out.
    const domain::AppError e = capture_error([&] { engine_index_status(*engine); });
    EXPECT_EQ(e.kind(), domain::ErrorKind::Invalid);
    EXPECT_STREQ(e.what(),
                 "Invalid data: the engine is rebuilding its index; please try again in a moment");
    close_engine(*engine);  // a second close does nothing
}

// A read-only open has two preconditions, checked here in turn: the database file exists, and it
// holds the index tables. Failing either is a Config error.
TEST(Engine, ReadOnlyOpenCreatesNothingAndNeedsTheIndexTables) {
    StoresFolder folder;
    const fs::path data = folder.dir / "data";

    domain::AppError e = capture_error([&] { open_engine_read_only(folder.config); });
    EXPECT_EQ(e.kind(), domain::ErrorKind::Config);
    EXPECT_NE(std::string(e.what()).find("knowledge base database does not exist"),
              std::string::npos)
        << e.what();
    EXPECT_FALSE(fs::exists(data)) << "a read-only open must create nothing";

    // The database is made by hand here, so its folder has to be made first.
    fs::create_directories(data);
    {
        storage::sqlite::Connection db(folder.config.sqlite_path,
                                       storage::sqlite::OpenMode::Writable);
        // A documents table alone is not enough to pass. The fallback tests below open a database
        // that has both documents and chunks.
        db.exec("CREATE TABLE documents (doc_id TEXT)");
    }
    e = capture_error([&] { open_engine_read_only(folder.config); });
    EXPECT_EQ(e.kind(), domain::ErrorKind::Config);
    EXPECT_NE(std::string(e.what()).find("no index tables yet"), std::string::npos) << e.what();
    // The refusal comes before the index folders are touched, so the data folder gains neither of
    // them.
    EXPECT_FALSE(fs::exists(folder.config.tantivy_path));
    EXPECT_FALSE(fs::exists(folder.config.lance_path));
}

// A bad LLM setting costs the engine its clients but not the open. Each case pairs a configuration
// with the log lines and the clients it must lead to.
TEST(Engine, LlmClientsAreLoggedAndNeverStopTheOpen) {
    lorvane::test::LlmServer server;
    struct Case {
        std::string name;
        std::optional<std::string> base_url;
        std::optional<std::string> fast_model;
        // The bad URL gives two warnings because the main and the fast client share that URL and
        // each is reported on its own.
        std::size_t warnings;
        std::string log;  // a piece of the log that must appear, if any
        bool main_client;
        bool fast_client;
    };
    const std::vector<Case> cases = {
        {"no LLM", std::nullopt, std::nullopt, 0, "", false, false},
        {"bad base URL", "not a url", "fast-model", 2,
         "fast model is misconfigured and was ignored: Config error: ", false, false},
        {"good fast model", server.url("/v1"), "fast-model", 0,
         "info fast model enabled: fast-model (used first for factual questions)", true, true},
        {"main only", server.url("/v1"), std::nullopt, 0, "", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StoresFolder folder;
        folder.config.llm_base_url = c.base_url;
        folder.config.llm_model = "main-model";
        folder.config.llm_fast_model = c.fast_model;
        // Has to exist before the open, since the lines under test are logged while the engine is
        // being opened.
        const lorvane::test::LogCapture log("lorvane::engine");
        std::shared_ptr<Engine> engine = open_engine_writable(folder.config);
        const std::string text = log.text();
        EXPECT_EQ(count_of(text, "warning "), c.warnings) << text;
        if (c.warnings > 0) {
            EXPECT_EQ(count_of(text, "LLM is misconfigured; running retrieval-only this time: "),
                      1u)
                << text;
        }
        // The one info line announces the fast model. A main client on its own is not announced,
        // so the "main only" case expects none.
        EXPECT_EQ(count_of(text, "info "), c.fast_client ? 1u : 0u) << text;
        if (!c.log.empty()) {
            EXPECT_NE(text.find(c.log), std::string::npos) << text;
        }
        const EngineReader reader(*engine);
        EXPECT_EQ(reader->llm != nullptr, c.main_client);
        EXPECT_EQ(reader->fast_llm != nullptr, c.fast_client);
    }
}

// Checks that the lock favours a waiting writer. Three parties are lined up in a fixed order: a
// reader inside, a writer queued behind it, and a reader that arrives last and must not overtake.
TEST(Engine, AWaitingWriterHoldsBackALaterReader) {
    StoresFolder folder;
    std::shared_ptr<Engine> engine = open_engine_writable(folder.config);

    std::mutex order_mutex;
    std::vector<std::string> order;
    auto record = [&](std::string what) {
        std::lock_guard lock(order_mutex);
        order.push_back(std::move(what));
    };

    // Held in an optional so that the test can let go of the lock at a chosen moment with reset,
    // not at the end of the scope.
    std::optional<EngineReader> first(std::in_place, *engine);
    std::thread writer([&] {
        EngineWriter w(*engine);
        // Recorded while the write lock is still held, so the late reader cannot finish and add
        // its own line first.
        record("writer");
    });
    // The writer is queued once a reader that will not wait is turned away (a lock that lets
    // readers pass a waiting writer never turns one away, and the test times out).
    while (EngineReader::until(*engine, std::chrono::steady_clock::now()))
        std::this_thread::yield();
    // Atomic because this thread reads it while the late thread may be writing it.
    std::atomic<bool> late_done{false};
    std::thread late([&] {
        engine_index_status(*engine);
        record("late reader");
        late_done = true;
    });
    // Gives the late reader time to slip past if the lock would let it. A slow machine can at
    // worst hide such a fault here; it cannot make a correct lock fail.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(late_done) << "a reader passed the waiting writer";
    // Recorded before the reset. Afterwards the writer may run at once and could get its line in
    // first.
    record("first reader leaves");
    first.reset();
    writer.join();
    late.join();
    // Both threads are joined by now, so the list is read without its mutex.
    EXPECT_EQ(order, (std::vector<std::string>{"first reader leaves", "writer", "late reader"}));
}

// Walks through the swap that a rebuild needs: take the state out under the write lock, release
// it, leave the engine empty for a while, then put a newly opened state back.
TEST(Engine, AWriterTakesTheStoreSetOutAndPutsAFreshOneBack) {
    StoresFolder folder(1);
    std::shared_ptr<Engine> engine = open_engine_writable(folder.config);
    engine_ingest(*engine);
    {
        EngineWriter writer(*engine);
        // A timed reader gives up while the writer holds the lock.
        EXPECT_FALSE(EngineReader::until(*engine, std::chrono::steady_clock::now() + 50ms));
        // Moves the state out of the engine. From here the caller owns it and has to release it,
        // and the engine reports that it has none.
        std::optional<EngineState> old = writer.take();
        ASSERT_TRUE(old);
        EXPECT_FALSE(writer.has_state());
        release_engine_state(*old);
    }
    // The writer is gone, so the lock is free, yet the engine holds no stores. The call has to
    // fail with a message and not wait for a state that may never come.
    const domain::AppError e = capture_error([&] { engine_index_status(*engine); });
    EXPECT_STREQ(e.what(),
                 "Invalid data: the engine is rebuilding its index; please try again in a moment");
    {
        EngineWriter writer(*engine);
        // Opens a new state from the engine's own configuration, so it reads the same files that
        // the released state had.
        writer.put_back(open_engine(*engine->config));
    }
    // The note ingested before the swap is still counted, which shows that the new state found the
    // old data on disk.
    EXPECT_EQ(engine_index_status(*engine).indexed, 1);
    std::optional<EngineReader> timed =
        EngineReader::until(*engine, std::chrono::steady_clock::now() + 5s);
    ASSERT_TRUE(timed);
    EXPECT_EQ((*timed)->stores.embedder->dim(), 512u);
}

// The BM25 writer lock belongs to an ingest run and not to the engine. The test checks both ends:
// a run fails if another process has the lock, and it leaves the lock free when it finishes.
TEST(Engine, TheBm25WriterIsTakenByTheIngestRunOnly) {
    StoresFolder folder(2);
    // The other process locks a file in this folder before any engine has been opened, so the
    // folder must already be there.
    fs::create_directories(folder.config.tantivy_path);
    std::optional<OtherProcess> held(std::in_place, kHoldFlock,
                                     folder.config.tantivy_path / "writer.lock");

    // Succeeds although the lock is taken, because opening an engine does not ask for it.
    std::shared_ptr<Engine> engine = open_engine_writable(folder.config);
    const domain::AppError e = capture_error([&] { engine_ingest(*engine); });
    EXPECT_EQ(e.kind(), domain::ErrorKind::Index);
    const std::string text = e.what();
    // Compares the start only, as the text after the last colon comes from the underlying cause.
    EXPECT_TRUE(
        text.starts_with("Index error: ingest needs a writable BM25 index but the "
                         "directory lock is held (is the desktop app running? quit it "
                         "and retry): "))
        << text;
    // The cause's own kind prefix is not repeated.
    EXPECT_EQ(text.find("Index error: ", 1), std::string::npos) << text;
    // A failed run must clear the flag too. If it stayed set, the retry below would be refused as
    // a second ingest.
    EXPECT_FALSE(engine->ingest_running);

    // Ends the other process's hold on the lock, so the same engine can ingest without being
    // reopened.
    held.reset();
    const EngineIngestResult result = engine_ingest(*engine);
    EXPECT_EQ(result.index.indexed, 2u);
    // The run's writer went with the run.
    storage::WriterLock::Failure failure;
    // The acquired lock is a temporary that is dropped with the statement. It succeeds only if the
    // run has already let go of its writer.
    EXPECT_TRUE(
        storage::WriterLock::try_acquire(folder.config.tantivy_path / "writer.lock", failure))
        << failure.text;
}

// Stops a run at its first progress event, which gives the test a fixed moment to look at the
// engine in mid-ingest and to try a second run.
TEST(Engine, OneIngestAtATimeAndItsLastProgressLine) {
    StoresFolder folder(3);
    std::shared_ptr<Engine> engine = open_engine_writable(folder.config);

    Gate gate;
    // Filled by the ingest's callback without a lock. The test reads it only after the future is
    // done.
    std::vector<std::string> lines;
    // The launch policy matters: a deferred task would not start until get, and wait_reached would
    // then wait forever.
    std::future<EngineIngestResult> first = std::async(std::launch::async, [&] {
        bool stopped = false;
        return engine_ingest(*engine, [&](const ingestion::ProgressEvent& event) {
            lines.push_back(event.message);
            // Blocks on the first event only; later events just add their line.
            if (!stopped) {
                stopped = true;
                gate.wait_here();
            }
        });
    });
    gate.wait_reached();
    EXPECT_TRUE(engine->ingest_running);
    // The second run is refused at once and does not queue behind the first.
    const domain::AppError e = capture_error([&] { engine_ingest(*engine); });
    EXPECT_STREQ(e.what(),
                 "Invalid data: an ingest is already running; only one ingestion writer is "
                 "allowed");

    // Meanwhile the run is a reader: the status answers, with the run not finished.
    const EngineIndexStatus during = engine_index_status(*engine);
    ASSERT_TRUE(during.last_ingest);
    EXPECT_EQ(during.last_ingest->status, "running");
    EXPECT_FALSE(during.last_ingest->finished_at);

    // Must come before get, since the run cannot finish while its callback waits at the gate.
    gate.release();
    const EngineIngestResult result = first.get();
    EXPECT_EQ(result.ingest.files_scanned, 3u);
    EXPECT_EQ(result.index.indexed, 3u);
    ASSERT_FALSE(lines.empty());
    // The fixture's notes hold one chunk each, so three notes give three chunks and three indexed
    // entries.
    EXPECT_EQ(lines.back(), "ingest complete: scanned 3 notes, wrote 3 chunks, indexed 3");
    EXPECT_FALSE(engine->ingest_running);

    // The next run is admitted; nothing changed, so it writes nothing.
    const EngineIngestResult again = engine_ingest(*engine);
    EXPECT_EQ(again.ingest.chunks_written, 0u);
}

// Both refusals must leave ingest_running false, for otherwise an engine that never ran an ingest
// would report one.
TEST(Engine, IngestOnAReadOnlyOrClosedEngineRefusesAndLeavesTheFlag) {
    StoresFolder folder(1);
    // Creates and migrates the database and closes it again, because the read-only open below
    // needs existing tables.
    close_engine(*open_engine_writable(folder.config));

    std::shared_ptr<Engine> read_only = open_engine_read_only(folder.config);
    EXPECT_TRUE(read_only->read_only);
    domain::AppError e = capture_error([&] { engine_ingest(*read_only); });
    EXPECT_STREQ(e.what(),
                 "Invalid data: this is a read-only engine: it does not write the database or the "
                 "index. To ingest, set read_only=false in mcp.json and restart this service");
    EXPECT_FALSE(read_only->ingest_running);

    // The read-only engine is still open here, so this also opens the same library a second time,
    // for writing.
    std::shared_ptr<Engine> closed = open_engine_writable(folder.config);
    close_engine(*closed);
    e = capture_error([&] { engine_ingest(*closed); });
    EXPECT_STREQ(e.what(),
                 "Invalid data: the engine is rebuilding its index; please try again in a moment");
    EXPECT_FALSE(closed->ingest_running);
}

// Follows the counts from an empty library through an ingest and a deletion, then compares them
// with what a read-only engine reports.
TEST(Engine, StatusCountsDocumentsOfEveryLifecycleAndActiveChunks) {
    StoresFolder folder(3);
    std::shared_ptr<Engine> engine = open_engine_writable(folder.config);

    EngineIndexStatus status = engine_index_status(*engine);
    EXPECT_EQ(status.index_version, "4");
    EXPECT_EQ(status.embedding_dim, 512u);
    EXPECT_EQ(status.embedding_model, engine_index_status(*engine).embedding_model);
    EXPECT_EQ(status.vault, folder.config.obsidian_vault.string());
    // One sum stands for five checks: counts are not negative, so a total of zero means that each
    // of them is zero.
    EXPECT_EQ(status.documents + status.chunks + status.indexed + status.pending + status.errors,
              0);
    EXPECT_FALSE(status.last_ingest);
    EXPECT_FALSE(status.llm_model);
    EXPECT_FALSE(status.llm_configured);

    engine_ingest(*engine);
    fs::remove(folder.config.obsidian_vault / "n00.md");
    // The second run notices the missing file. Its document is kept but its chunk is no longer
    // counted: 3 documents and 2 chunks.
    engine_ingest(*engine);
    status = engine_index_status(*engine);
    EXPECT_EQ(status.documents, 3);  // the archived note still counts
    EXPECT_EQ(status.chunks, 2);
    EXPECT_EQ(status.indexed, 2);
    EXPECT_EQ(status.pending, 0);
    EXPECT_EQ(status.errors, 0);
    ASSERT_TRUE(status.last_ingest);
    EXPECT_TRUE(status.last_ingest->finished_at);
    close_engine(*engine);

    // A read-only engine on the same library answers alike.
    folder.config.llm_base_url = "http://127.0.0.1:9/v1";
    // No server is started for this test, so the model name and the configured flag have to come
    // from the settings and not from a reply.
    folder.config.llm_model = "main-model";
    std::shared_ptr<Engine> read_only = open_engine_read_only(folder.config);
    const EngineIndexStatus same = engine_index_status(*read_only);
    EXPECT_EQ(same.documents, 3);
    EXPECT_EQ(same.chunks, 2);
    EXPECT_EQ(same.indexed, 2);
    // The run's record was written by the engine that is now closed, so an equal start time shows
    // that it is read back from the database.
    EXPECT_EQ(same.last_ingest->started_at, status.last_ingest->started_at);
    EXPECT_EQ(same.llm_model, "main-model");
    EXPECT_TRUE(same.llm_configured);
}

// ---- opening with the read-only fallback ----

// A library the read-only open accepts, in the journal mode asked for.
void make_library(const config_store::AppConfig& config, const char* journal_mode) {
    // The engine is closed before the mode is changed: SQLite cannot leave WAL mode while another
    // connection has the database open.
    close_engine(*open_engine_writable(config));
    storage::sqlite::Connection db(config.sqlite_path, storage::sqlite::OpenMode::Writable);
    db.exec(std::string("PRAGMA journal_mode = ") + journal_mode);
}

// Separates two reasons for a failed writable open. If another process holds a lock, a read-only
// engine is still useful; on any other error, such as a bad path, the attempt ends without an
// engine.
TEST(EngineFallback, OnlyAHeldLockFallsBackToReadOnly) {
    struct Case {
        std::string name;
        // Sets the library up; returns what holds the lock for the open, if anything.
        std::function<std::unique_ptr<OtherProcess>(config_store::AppConfig&)> setup;
        bool falls_back;
        std::string writable_text;  // a piece of the writable open's error
    };
    const std::vector<Case> cases = {
        {"a write held on a rollback-journal database stops the switch to WAL",
         [](config_store::AppConfig& config) {
             // The rollback journal forces the writable open to switch to WAL. That needs a lock
             // which the other process is holding.
             make_library(config, "DELETE");
             return std::make_unique<OtherProcess>(kHoldWrite, config.sqlite_path);
         },
         true, "Storage error: "},
        {"pending migrations under a held write",
         [](config_store::AppConfig& config) {
             fs::create_directories(config.sqlite_path.parent_path());
             {
                 storage::sqlite::Connection db(config.sqlite_path,
                                                storage::sqlite::OpenMode::Writable);
                 // In WAL mode readers are not blocked by a writer, so the read-only fallback can
                 // open while the other process keeps its write lock.
                 db.exec("PRAGMA journal_mode = WAL");
                 // These two bare tables satisfy the read-only check, but no migration has been
                 // recorded. The writable open therefore has to write, and runs into the lock.
                 db.exec("CREATE TABLE documents (x); CREATE TABLE chunks (x)");
             }
             return std::make_unique<OtherProcess>(kHoldWrite, config.sqlite_path);
         },
         true, "Migration failed: "},
        {"an I/O error under a folder named blocks",
         [](config_store::AppConfig& config) {
             const fs::path blocks = config.sqlite_path.parent_path() / "blocks";
             fs::create_directories(blocks.parent_path());
             lorvane::test::write_file(blocks, "a file, not a folder");
             // The setup gets the configuration by reference because this case redirects it. A
             // plain file sits where a folder is needed, so the database's folder cannot be
             // created.
             config.sqlite_path = blocks / "db" / "rag.sqlite";
             return std::unique_ptr<OtherProcess>();
         },
         false, "I/O error ("},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StoresFolder folder;
        // Declared after the folder and so destroyed before it: the other process ends before the
        // temporary files are removed.
        const std::unique_ptr<OtherProcess> holder = c.setup(folder.config);

        std::vector<std::string> told;
        const EngineOpenAttempt attempt = open_engine_with_fallback(
            folder.config, [&](const domain::AppError& e) { told.push_back(e.what()); });
        ASSERT_TRUE(attempt.writable_error);
        EXPECT_NE(std::string(attempt.writable_error->what()).find(c.writable_text),
                  std::string::npos)
            << attempt.writable_error->what();
        // This flag on the error is what the fallback follows, so it must agree with fell_back in
        // each case.
        EXPECT_EQ(attempt.writable_error->lock_conflict(), c.falls_back);
        EXPECT_EQ(attempt.fell_back(), c.falls_back);
        // The streamed text is evaluated only when the check fails, which is when there is an
        // error to dereference.
        EXPECT_FALSE(attempt.read_only_error) << attempt.read_only_error->what();
        if (c.falls_back) {
            EXPECT_NE(std::string(attempt.writable_error->what()).find("database is locked"),
                      std::string::npos)
                << attempt.writable_error->what();
            ASSERT_EQ(told.size(), 1u);
            // The callback gets the same error that the attempt keeps, and gets it once.
            EXPECT_EQ(told[0], attempt.writable_error->what());
            ASSERT_TRUE(attempt.engine);
            EXPECT_TRUE(attempt.engine->read_only);
            EXPECT_NO_THROW(EngineReader{*attempt.engine});
        } else {
            EXPECT_TRUE(told.empty());
            EXPECT_FALSE(attempt.engine);
        }
    }
}

// Covers the two ends the table above leaves out: a writable open that succeeds at once, and a
// lock conflict whose fallback fails as well.
TEST(EngineFallback, AWritableOpenThatWorksNeedsNoFallbackAndAFailedFallbackSaysSo) {
    StoresFolder folder;
    EngineOpenAttempt attempt = open_engine_with_fallback(folder.config);
    ASSERT_TRUE(attempt.engine);
    EXPECT_FALSE(attempt.engine->read_only);
    EXPECT_FALSE(attempt.writable_error);
    close_engine(*attempt.engine);

    // The lock is held and the read-only open fails too: no documents table.
    StoresFolder other;
    fs::create_directories(other.config.sqlite_path.parent_path());
    {
        storage::sqlite::Connection db(other.config.sqlite_path,
                                       storage::sqlite::OpenMode::Writable);
        // Writes a database file in WAL mode but without tables, so it exists and still fails the
        // read-only check.
        db.exec("PRAGMA journal_mode = WAL");
    }
    const OtherProcess holder(kHoldWrite, other.config.sqlite_path);
    attempt = open_engine_with_fallback(other.config);
    EXPECT_FALSE(attempt.engine);
    // Both errors are kept, so a caller can report why the writable open failed and why the
    // fallback did not help.
    ASSERT_TRUE(attempt.writable_error);
    EXPECT_TRUE(attempt.writable_error->lock_conflict());
    ASSERT_TRUE(attempt.read_only_error);
    EXPECT_NE(std::string(attempt.read_only_error->what()).find("no index tables yet"),
              std::string::npos);
}

}  // namespace
}  // namespace lorvane::engine::test
