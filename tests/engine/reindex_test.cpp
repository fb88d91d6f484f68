/*
 * Rebuilds the vector and BM25 indexes from the chunks already in the database and checks what is
 * left behind. A fixture first brings three notes through ingest and indexing, so a rebuild has
 * something to reset. One test rebuilds the stores of an open engine, the other starts without
 * stores and meets a lock. In both, the database, the BM25 index and the vector folder must agree
 * afterwards, whether the rebuild ran or was refused.
 */
#include "engine/reindex.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "domain/error.hpp"
#include "engine/stores_fixture.hpp"
#include "storage/sqlite/chunks.hpp"
#include "storage/vectors/table.hpp"
#include "storage/writer_lock.hpp"
#include "support/capture_error.hpp"

namespace lorvane::engine::test {
namespace {

namespace fs = std::filesystem;

// Three notes ingested and indexed the way the `index` command leaves them.
struct IndexedFolder : StoresFolder {
    // The base class writes the notes before this body runs. Ingest must come before indexing,
    // which works on the chunks that ingest leaves pending. Closing the stores frees the BM25
    // writer lock that the tests need.
    IndexedFolder() : StoresFolder(3) {
        Stores stores = open_stores(config, kCommandStores);
        ingestion::run_ingest(stores.store, config, {});
        ingestion::index_pending_chunks(stores.index_stores(), config, {});
        close_stores(stores, DatabaseClose::Optimize);
    }

    // Opens the database by itself, so it works while no store set is open and takes no index
    // lock.
    storage::IndexCounts counts() const {
        const storage::SqliteStore store = open_store_database(config, DatabaseAccess::Writable);
        return storage::count_index_stats(store);
    }
};

TEST(Reindex, RebuildsAnEnginesStoresInPlace) {
    IndexedFolder folder;
    const config_store::AppConfig& config = folder.config;
    std::optional<Stores> stores = open_stores(config, kEngineWritableStores);
    // Keeps a second handle to the embedder so that its identity can be compared after the
    // rebuild.
    const auto embedder = stores->embedder;
    std::vector<std::string> seen;

    const ReindexResult result =
        reindex(config, stores,
                {.reset = [&](std::uint64_t n) { seen.push_back("reset " + std::to_string(n)); },
                 .deleted = [&](const fs::path& p) { seen.push_back(p.string()); }});

    EXPECT_EQ(result.reset_chunks, 3u);
    EXPECT_EQ(result.stats.indexed, 3u);
    // Fixes the order as well as the content: the chunks are reset first, then the vector folder
    // goes, then the BM25 folder.
    EXPECT_EQ(seen, (std::vector<std::string>{"reset 3", config.lance_path.string(),
                                              config.tantivy_path.string()}));
    // The database and the embedder are the engine's own; the BM25 index is a reader again,
    // so the folder's lock is free for the next ingest.
    ASSERT_TRUE(stores.has_value());
    EXPECT_EQ(stores->embedder, embedder);
    EXPECT_FALSE(stores->bm25->writable());
    EXPECT_EQ(storage::bm25::bm25_doc_count(*stores->bm25), 3u);
    EXPECT_EQ(storage::count_vector_rows(stores->vectors), 3u);
    EXPECT_EQ(storage::count_index_stats(stores->store).indexed, 3);
    // Opens a writer as a temporary, which ends with the statement and gives the lock back.
    storage::bm25::Bm25Index::open_or_create(config.tantivy_path);
    close_stores(*stores, DatabaseClose::WithoutOptimize);
}

TEST(Reindex, AWriterOfTheVectorTableStopsIt) {
    IndexedFolder folder;
    const config_store::AppConfig& config = folder.config;
    storage::WriterLock::Failure failure;
    // The lock file lies inside the table's own folder, which exists because the fixture has
    // indexed.
    const fs::path lock_file =
        storage::vectors::table_dir(config.lance_path, storage::kVectorTableName) /
        storage::vectors::kTableLockFile;
    std::optional<storage::WriterLock> writer =
        storage::WriterLock::try_acquire(lock_file, failure);
    ASSERT_TRUE(writer.has_value()) << failure.text;

    // Left empty, as for a caller with no open engine. A successful rebuild fills it, and the
    // caller then has to close it.
    std::optional<Stores> stores;
    const domain::AppError e = lorvane::test::capture_error([&] { reindex(config, stores); });
    EXPECT_EQ(e.kind(), domain::ErrorKind::Index);
    EXPECT_NE(std::string(e.what()).find("could not lock the vector table"), std::string::npos)
        << e.what();
    // Nothing was reset or deleted, and the BM25 lock went with the refusal.
    EXPECT_FALSE(stores.has_value());
    // The count comes from the database: had the reset run before the lock was tried, the chunks
    // would be pending and this would not be 3.
    EXPECT_EQ(folder.counts().indexed, 3);
    EXPECT_TRUE(storage::is_vector_database_folder(config.lance_path));
    EXPECT_EQ(storage::bm25::bm25_doc_count(
                  *storage::bm25::Bm25Index::open_or_create(config.tantivy_path)),
              3u);

    writer.reset();
    // Once the writer is gone the same call succeeds, so the refusal left nothing that blocks a
    // retry.
    const ReindexResult result = reindex(config, stores);
    EXPECT_EQ(result.stats.indexed, 3u);
    close_stores(*stores, DatabaseClose::Optimize);
}

}  // namespace
}  // namespace lorvane::engine::test
