/*
 * Exercises the slot through which a server shares one engine: opening on first use, falling back
 * to read-only on a locked database, running one ingest at a time, abandoning asks at their
 * deadline and refusing work after a close. The tests go through Slot, which pairs an EngineSlot
 * with the opener that fills it; an ingest also opens the engine when the slot is still empty. A
 * closed engine stays in the slot, so later calls meet its closed state and not a null pointer. An
 * ask that was given up still holds the engine's lock until it ends, which is why the timing of
 * the close is checked as well.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine_ingest.hpp"
#include "engine/stores_fixture.hpp"
#include "mcp/engine_slot.hpp"
#include "mcp/search_run.hpp"
#include "storage/sqlite/connection.hpp"
#include "support/env_guard.hpp"
#include "support/llm_server.hpp"
#include "support/other_process.hpp"

namespace lorvane::mcp {
namespace {

using namespace std::chrono_literals;
using engine::test::StoresFolder;
namespace fs = std::filesystem;

// A server's slot with its opener; the fallback line is kept.
struct Slot {
    // The parameter hides the member of the same name, so this->config is needed to hand the
    // opener the member. The callback captures this, so a Slot has to stay at the address where it
    // was built.
    Slot(const config_store::AppConfig& config, bool read_only)
        : config(config), opener{this->config, read_only, [this](const std::string& line) {
                                     told.push_back(line);
                                 }} {}
    EngineOrFailure ensure() { return ensure_engine(slot, opener); }
    IngestRunText ingest() { return mcp_ingest_run(slot, opener); }
    std::shared_ptr<engine::Engine> current() { return slot.engine.load(); }
    // Does nothing on an empty slot. The local shared pointer keeps the engine alive through the
    // close, and the slot keeps its own pointer to the closed engine afterwards.
    void close() {
        if (auto engine = current()) {
            engine::close_engine(*engine);
        }
    }

    // Members are built in this order: config has to exist before opener, whose initializer uses
    // it.
    config_store::AppConfig config;
    std::vector<std::string> told;
    EngineOpener opener;
    EngineSlot slot;
};

TEST(EngineSlot, OpensOnceForConcurrentCallersAndKeepsNoFailedOpen) {
    StoresFolder folder(2);
    // Read-only with no database yet: the read-only text, and nothing is kept.
    Slot read_only(folder.config, true);
    EngineOrFailure opened = read_only.ensure();
    EXPECT_FALSE(opened.engine);
    EXPECT_TRUE(opened.failure.starts_with(
        "could not open the engine in read-only mode (the knowledge base must first be built by "
        "the desktop app or the CLI): Config error: "))
        << opened.failure;
    EXPECT_FALSE(read_only.current());

    // Built meanwhile by another writer: the next call opens, without a restart.
    {
        Slot writer(folder.config, false);
        // Declared after writer, so an early return from a failed assertion destroys the futures
        // first. A future from std::async waits for its thread when destroyed, so no caller
        // outlives the slot it uses.
        std::vector<std::future<EngineOrFailure>> callers;
        for (int i = 0; i < 4; ++i) {
            // The async policy forces real threads. With a deferred launch the calls would run one
            // after another inside get() and would not compete for the open.
            callers.push_back(std::async(std::launch::async, [&] { return writer.ensure(); }));
        }
        std::shared_ptr<engine::Engine> first;
        for (auto& caller : callers) {
            EngineOrFailure got = caller.get();
            ASSERT_TRUE(got.engine) << got.failure;
            if (!first) {
                first = got.engine;
            }
            EXPECT_EQ(got.engine, first);  // one open, shared
        }
        EXPECT_FALSE(first->read_only);
        EXPECT_TRUE(writer.ingest().ok);
        writer.close();
    }
    // The same slot as at the start: its failed open left nothing behind, so this call tries again
    // and finds the database the writer built.
    opened = read_only.ensure();
    ASSERT_TRUE(opened.engine) << opened.failure;
    EXPECT_TRUE(opened.engine->read_only);
    EXPECT_EQ(read_only.ingest().text,
              "ingest failed: Invalid data: this is a read-only engine: it does not write the "
              "database or the index. To ingest, set read_only=false in mcp.json and restart "
              "this service");
    read_only.close();
}

TEST(EngineSlot, FallsBackOnABusyDatabaseAndStaysReadOnly) {
    StoresFolder folder(1);
    {
        Slot builder(folder.config, false);
        ASSERT_TRUE(builder.ingest().ok);
        builder.close();
        // SQLite needs sole use of a file to switch it out of WAL mode, so the builder is closed
        // first. The inner scope ends this connection before the other process takes its lock.
        storage::sqlite::Connection db(folder.config.sqlite_path,
                                       storage::sqlite::OpenMode::Writable);
        db.exec("PRAGMA journal_mode = DELETE");
    }
    Slot slot(folder.config, false);
    {
        // The holder lives for this inner scope alone, so the lock is held during the first open
        // and is gone for the checks after it.
        const test::OtherProcess holder(test::kHoldWrite, folder.config.sqlite_path);
        EngineOrFailure opened = slot.ensure();
        ASSERT_TRUE(opened.engine) << opened.failure;
        EXPECT_TRUE(opened.engine->read_only);
    }
    ASSERT_EQ(slot.told.size(), 1u);
    EXPECT_TRUE(slot.told[0].starts_with("[mcp] write mode unavailable (Storage error: "))
        << slot.told[0];
    // This is SQLite's own text for a busy database, which ties the fallback to the lock and not
    // to some other storage error.
    EXPECT_NE(slot.told[0].find("database is locked"), std::string::npos) << slot.told[0];
    EXPECT_TRUE(slot.told[0].ends_with("); falling back to read-only\n"));
    // The other process has gone; the slot keeps its mode.
    EXPECT_TRUE(slot.ensure().engine->read_only);
    EXPECT_TRUE(
        slot.ingest().text.starts_with("ingest failed: Invalid data: this is a read-only engine"));
    slot.close();
}

TEST(EngineSlot, ALockOnlyInAPathIsNoReasonToFallBack) {
    StoresFolder folder;
    // The name contains "lock", and the path appears in the error text, so a fallback decided by
    // searching the whole message for that word would be misled. Because blocklist is a regular
    // file, no database folder can exist beneath it and the open fails with an I/O error.
    const fs::path blocklist = folder.dir / "notes" / "blocklist";
    test::write_file(blocklist, "a file, not a folder");
    folder.config.sqlite_path = blocklist / "rag.sqlite";
    Slot slot(folder.config, false);
    const EngineOrFailure opened = slot.ensure();
    EXPECT_FALSE(opened.engine);
    EXPECT_TRUE(opened.failure.starts_with("could not open the engine: I/O error ("))
        << opened.failure;
    EXPECT_NE(opened.failure.find("blocklist"), std::string::npos);
    EXPECT_TRUE(slot.told.empty());
    // When the open fails, ingest returns the open's failure text, without the "ingest failed"
    // prefix that a refused run carries.
    EXPECT_TRUE(slot.ingest().text.starts_with("could not open the engine: "));
}

TEST(EngineSlot, OneIngestRunAtATime) {
    StoresFolder folder(60);
    Slot slot(folder.config, false);
    // Opened before the run starts, so the test has an engine whose ingest_running flag it can
    // poll.
    const std::shared_ptr<engine::Engine> engine = slot.ensure().engine;
    ASSERT_TRUE(engine);
    std::future<IngestRunText> first =
        std::async(std::launch::async, [&] { return slot.ingest(); });
    // Waiting 1 ms on the future doubles as the pause between polls. The second condition ends the
    // loop if the run finishes before its flag is seen, so the test cannot hang here.
    while (!engine->ingest_running && first.wait_for(1ms) != std::future_status::ready) {
    }
    if (engine->ingest_running) {
        EXPECT_EQ(slot.ingest().text,
                  "ingest failed: Invalid data: an ingest is already running; only one "
                  "ingestion writer is allowed");
    } else {
        // A first run that is too quick leaves the refusal untested, so it counts as a failure and
        // not as a silent pass.
        ADD_FAILURE() << "the first run ended before the second could start";
    }
    const IngestRunText done = first.get();
    EXPECT_TRUE(done.ok) << done.text;
    EXPECT_TRUE(done.text.starts_with("ingest complete (")) << done.text;
    EXPECT_NE(done.text.find("created 60"), std::string::npos) << done.text;
    // After the first ends, a third runs.
    const IngestRunText third = slot.ingest();
    EXPECT_TRUE(third.ok) << third.text;
    // No note changed since the first run, so the 60 it created are now counted as skipped.
    EXPECT_NE(third.text.find("skipped 60"), std::string::npos) << third.text;
    slot.close();
}

TEST(EngineSlot, AnAskPastItsDeadlineIsAbandonedAndLetsTheLockGo) {
    test::IsolatedEnv env;  // no proxy settings reach libcurl
    test::LlmServer server;
    server.no_answer();
    StoresFolder folder(3);
    folder.config.evidence_vector_strong_max = 4.0f;
    folder.config.evidence_vector_weak_max = 4.0f;
    folder.config.llm_base_url = server.url("/v1");
    folder.config.llm_model = "main-model";
    // Far longer than the 1 second deadline passed below, so a return within 1.5 seconds has to
    // come from the deadline and not from the LLM client giving up.
    folder.config.llm_timeout_secs = 120;
    Slot slot(folder.config, false);
    ASSERT_TRUE(slot.ingest().ok);
    const std::shared_ptr<engine::Engine> engine = slot.current();

    engine::EngineAskRequest request;
    request.question = "apple banana";
    const auto started = std::chrono::steady_clock::now();
    const AskOutcome outcome = ask_with_deadline(engine, request, 1, slot.slot.abandoned);
    EXPECT_TRUE(std::holds_alternative<AskTimedOut>(outcome));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);

    // The abandoned ask gives the lock back soon: a writer gets in.
    const auto closing = std::chrono::steady_clock::now();
    slot.close();
    // Had the abandoned ask kept running to its own 120 second timeout, the close would have
    // waited about as long for the lock; 5 seconds shows that giving up an ask also stops it.
    EXPECT_LT(std::chrono::steady_clock::now() - closing, 5s);
}

TEST(EngineSlot, AbandonedAsksAreJoinedToTheirEnd) {
    std::promise<void> release;
    // A promise hands out its future once, so it is turned into a shared one that the waiting
    // threads can copy.
    const std::shared_future<void> go = release.get_future().share();
    std::atomic<int> ended{0};
    AbandonedAsks abandoned;
    // Threads that answer, then take a moment more to end: one released by the test, one
    // that answers at once and is gathered by the next keep, one released again.
    for (const bool waits : {true, false, true}) {
        // Held by shared pointer because the loop body ends while the thread may still have to set
        // the value.
        auto done = std::make_shared<std::promise<AskOutcome>>();
        std::future<AskOutcome> outcome = done->get_future();
        std::thread thread([done, waits, go, &ended] {
            if (waits) {
                go.wait();
            }
            // The outcome is ready before the thread has ended. Joining that went by the outcome
            // alone would return during the sleep, with ended still below 3.
            done->set_value(AskTimedOut{});
            std::this_thread::sleep_for(10ms);
            ++ended;
        });
        if (!waits) {
            // Makes this outcome ready before it is handed over, although its thread may still be
            // asleep.
            outcome.wait();
        }
        // Never waits for a thread that is still running.
        abandoned.keep(std::move(thread), std::move(outcome));
    }
    // Has to come before join_all: two of the three threads block on go and would otherwise never
    // end.
    release.set_value();
    abandoned.join_all();
    EXPECT_EQ(ended, 3);
}

TEST(EngineSlot, AnAskWithoutADeadlineAnswers) {
    StoresFolder folder(3);
    Slot slot(folder.config, false);
    ASSERT_TRUE(slot.ingest().ok);
    engine::EngineAskRequest request;
    request.question = "apple banana";
    // Zero means no deadline. UINT64_MAX seconds is far more than a chrono time point can hold, so
    // adding it to the clock unclamped could overflow into a deadline already past; both values
    // have to yield an answer.
    for (const std::uint64_t secs : {std::uint64_t{0}, UINT64_MAX}) {
        const AskOutcome outcome =
            ask_with_deadline(slot.current(), request, secs, slot.slot.abandoned);
        ASSERT_TRUE(std::holds_alternative<services::AnswerResult>(outcome));
        EXPECT_EQ(std::get<services::AnswerResult>(outcome).question, "apple banana");
    }
    slot.close();
    // The slot still holds the closed engine. An ask reports the error as one alternative of its
    // outcome, while search_engine in the next test throws it.
    const AskOutcome closed = ask_with_deadline(slot.current(), request, 5, slot.slot.abandoned);
    ASSERT_TRUE(std::holds_alternative<domain::AppError>(closed));
    EXPECT_EQ(std::get<domain::AppError>(closed).text(),
              "Invalid data: the engine is rebuilding its index; please try again in a moment");
}

TEST(EngineSlot, SearchReadsTheSharedEngineUntilItCloses) {
    StoresFolder folder(3);
    folder.config.evidence_vector_strong_max = 4.0f;
    folder.config.evidence_vector_weak_max = 4.0f;
    Slot slot(folder.config, false);
    ASSERT_TRUE(slot.ingest().ok);
    retrieval::RetrievalOptions options;
    // Fewer than the three notes, so the hit count of 2 shows the cap at work.
    options.k = 2;
    const retrieval::RetrievalResult result = search_engine(*slot.current(), "banana", options);
    EXPECT_EQ(result.hits.size(), 2u);
    EXPECT_GT(result.bm25_count, 0u);
    slot.close();
    // The catch gives access to the error's text; reaching the line after the call means that
    // nothing was thrown.
    try {
        search_engine(*slot.current(), "banana", options);
        ADD_FAILURE() << "a closed engine searched";
    } catch (const domain::AppError& e) {
        EXPECT_EQ(e.text(),
                  "Invalid data: the engine is rebuilding its index; please try again in a moment");
    }
}

}  // namespace
}  // namespace lorvane::mcp
