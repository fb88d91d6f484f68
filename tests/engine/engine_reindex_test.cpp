/*
 * Rebuilds the search indexes of a live engine and checks what is left after success, refusal and
 * failure. A refusal by the early checks leaves the open stores untouched. A failure after them
 * makes the engine reopen its stores, and if that fails too it stays empty and turns callers away.
 * The tests tell these outcomes apart by the row counts and by whether the embedder is still the
 * same one.
 */
#include "engine/engine_reindex.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "domain/error.hpp"
#include "engine/engine_ingest.hpp"
#include "engine/stores_fixture.hpp"
#include "storage/bm25/bm25_index.hpp"
#include "storage/sqlite/chunks.hpp"
#include "storage/vectors/vector_store.hpp"
#include "support/capture_error.hpp"
#include "support/log_capture.hpp"
#include "support/other_process.hpp"

namespace lorvane::engine::test {
namespace {

namespace fs = std::filesystem;
using lorvane::test::capture_error;

// An engine over three notes, ingested and indexed.
struct IndexedEngine : StoresFolder {
    // With own_models the configuration is pointed at a private copy before the engine opens, so
    // deleting the models later does not touch the shared cache.
    explicit IndexedEngine(bool own_models = false) : StoresFolder(3) {
        if (own_models) {
            // A copy this test may take away from under the open engine.
            fs::copy(config.fastembed_cache_dir, dir / "models", fs::copy_options::recursive);
            config.fastembed_cache_dir = dir / "models";
        }
        engine = open_engine_writable(config);
        engine_ingest(*engine);
    }

    // Like the other helpers, this takes a reader for a single call, so none is left open when a
    // test goes on to reindex.
    storage::IndexCounts counts() const {
        const EngineReader reader(*engine);
        return storage::count_index_stats(reader->stores.store);
    }
    std::uint64_t bm25_docs() const {
        const EngineReader reader(*engine);
        return storage::bm25::bm25_doc_count(*reader->stores.bm25);
    }
    // A statement on the engine's database that the store itself never runs.
    void exec(const std::string& sql) const {
        const EngineReader reader(*engine);
        reader->stores.store.acquire()->exec(sql);
    }

    std::shared_ptr<Engine> engine;
};

// Makes the reset of chunk states fail inside SQLite. ABORT undoes the statement that fired it, so
// the rows keep their earlier status.
constexpr const char* kFailReset =
    "CREATE TRIGGER fail_reset BEFORE UPDATE OF index_status ON chunks "
    "BEGIN SELECT RAISE(ABORT, 'reset refused for the test'); END";

TEST(EngineReindex, RebuildsBothIndexesAndKeepsTheDatabaseAndEmbedder) {
    IndexedEngine kb;
    // Noted before the rebuild, so that equality afterwards shows the embedder was carried over
    // and not loaded again.
    const auto embedder = EngineReader(*kb.engine)->stores.embedder;

    const ReindexResult result = engine_reindex(*kb.engine);
    // Each of the three notes makes one chunk, which is why the counts here are all 3.
    EXPECT_EQ(result.reset_chunks, 3u);
    EXPECT_EQ(result.stats.indexed, 3u);
    EXPECT_EQ(result.stats.vector_rows, 3u);
    EXPECT_EQ(result.stats.bm25_docs, 3u);

    const EngineReader reader(*kb.engine);
    EXPECT_EQ(reader->stores.embedder, embedder);
    EXPECT_FALSE(reader->stores.bm25->writable()) << "the folder's lock is free again";
    EXPECT_EQ(storage::bm25::bm25_doc_count(*reader->stores.bm25), 3u);
    EXPECT_EQ(storage::count_vector_rows(reader->stores.vectors), 3u);
    EXPECT_EQ(storage::count_index_stats(reader->stores.store).indexed, 3);
}

TEST(EngineReindex, ReadOnlyEnginesAndRunningIngestsAreRefusedAtOnce) {
    IndexedEngine kb;
    {
        const std::shared_ptr<Engine> read_only = open_engine_read_only(kb.config);
        EXPECT_STREQ(capture_error([&] { engine_reindex(*read_only); }).what(),
                     "Invalid data: this is a read-only engine: it cannot rebuild the index. Do "
                     "it from the desktop app or the CLI");
    }

    // An ingest that waits in its progress report while the rebuild is asked for.
    std::promise<void> reached;
    std::promise<void> go;
    std::shared_future<void> go_signal = go.get_future().share();
    // Progress is reported more than once in general, and a second set_value() on the same promise
    // would throw.
    bool first = true;
    std::thread ingest([&] {
        engine_ingest(*kb.engine, [&](const ingestion::ProgressEvent&) {
            if (first) {
                first = false;
                reached.set_value();
                go_signal.wait();
            }
        });
    });
    reached.get_future().wait();
    // An ASSERT would return on failure with the thread still joinable, and destroying such a
    // thread terminates the program.
    EXPECT_STREQ(capture_error([&] { engine_reindex(*kb.engine); }).what(),
                 "Invalid data: an ingest is running; cannot reindex at the same time (single "
                 "writer)");
    // Has to come before the join, because the ingest waits for it.
    go.set_value();
    ingest.join();
    EXPECT_EQ(kb.counts().indexed, 3);
}

TEST(EngineReindex, AGuardRefusalChangesNothingAndTheEngineServesOn) {
    IndexedEngine kb;
    const auto embedder = EngineReader(*kb.engine)->stores.embedder;
    {
        // The BM25 folder's lock, held by another process such as the desktop app.
        const lorvane::test::OtherProcess holder(lorvane::test::kHoldFlock,
                                                 kb.config.tantivy_path / "writer.lock");
        // The other process keeps the lock until the end of this block, so the counts below also
        // show that the engine can still be read meanwhile.
        const domain::AppError e = capture_error([&] { engine_reindex(*kb.engine); });
        EXPECT_EQ(e.kind(), domain::ErrorKind::Index) << e.what();
        EXPECT_EQ(kb.counts().indexed, 3);
        EXPECT_EQ(kb.bm25_docs(), 3u);
    }
    // A folder that no longer carries our marker is never deleted.
    fs::remove(kb.config.tantivy_path / std::string(storage::bm25::kBm25MarkerFile));
    const domain::AppError e = capture_error([&] { engine_reindex(*kb.engine); });
    // A missing marker is reported as a configuration error, unlike the index error for a held
    // lock.
    EXPECT_EQ(e.kind(), domain::ErrorKind::Config);
    EXPECT_NE(std::string(e.what()).find("refusing to delete"), std::string::npos) << e.what();
    EXPECT_EQ(kb.counts().indexed, 3);
    EXPECT_EQ(kb.bm25_docs(), 3u);
    // The vector folder is intact as well, so the marker check ran before anything was removed.
    EXPECT_TRUE(storage::is_vector_database_folder(kb.config.lance_path));
    EXPECT_EQ(EngineReader(*kb.engine)->stores.embedder, embedder) << "the same store set";
}

TEST(EngineReindex, AFailureAfterTheGuardReopensTheEngine) {
    IndexedEngine kb;
    const auto embedder = EngineReader(*kb.engine)->stores.embedder;
    // Installed after the ingest, so it affects only the rebuild, whose early checks pass before
    // the reset runs into it.
    kb.exec(kFailReset);

    const domain::AppError e = capture_error([&] { engine_reindex(*kb.engine); });
    EXPECT_EQ(e.kind(), domain::ErrorKind::Storage);
    EXPECT_NE(std::string(e.what()).find("reset refused for the test"), std::string::npos);
    // A freshly opened store set serves; the reset changed nothing, so nothing is pending.
    EXPECT_NE(EngineReader(*kb.engine)->stores.embedder, embedder);
    EXPECT_EQ(kb.counts().indexed, 3);
    EXPECT_EQ(kb.bm25_docs(), 3u);

    // The trigger is stored in the database and survives the reopening, so it must be dropped
    // before a rebuild can succeed. That success shows the restored engine is fully usable.
    kb.exec("DROP TRIGGER fail_reset");
    EXPECT_EQ(engine_reindex(*kb.engine).stats.indexed, 3u);
}

TEST(EngineReindex, AFailedRestoreIsLoggedAndLeavesTheEngineEmpty) {
    IndexedEngine kb(true);
    // Two faults are needed: the trigger makes the rebuild fail, and the missing models make the
    // reopening fail after it.
    kb.exec(kFailReset);
    fs::remove_all(kb.config.fastembed_cache_dir);

    const lorvane::test::LogCapture log("lorvane::engine");
    // The caller receives the error that stopped the rebuild; the failed restore appears only in
    // the log.
    EXPECT_EQ(capture_error([&] { engine_reindex(*kb.engine); }).kind(),
              domain::ErrorKind::Storage);
    EXPECT_NE(log.text().find("error reindex failed and the engine could not be restored: "),
              std::string::npos)
        << log.text();
    // With no stores open, even constructing a reader throws.
    EXPECT_STREQ(capture_error([&] { EngineReader reader(*kb.engine); }).what(),
                 "Invalid data: the engine is rebuilding its index; please try again in a moment");
    // A further reindex does not bring the engine back either; it is refused with the same
    // message.
    EXPECT_STREQ(capture_error([&] { engine_reindex(*kb.engine); }).what(),
                 "Invalid data: the engine is rebuilding its index; please try again in a moment");
}

}  // namespace
}  // namespace lorvane::engine::test
