/*
 * Opens the store set in its three modes and checks what each mode creates, locks and leaves open.
 * The modes differ in two ways: whether the database may be written, and whether the BM25 handle
 * is a writer holding the folder's lock. Most tests close what they open before the next open,
 * since a command's lock would otherwise refuse another command. The last test makes an open fail
 * halfway and looks for leftover file handles.
 */
#include "engine/stores.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "domain/error.hpp"
#include "engine/stores_fixture.hpp"
#include "storage/sqlite/query.hpp"
#include "support/capture_error.hpp"

namespace lorvane::engine::test {
namespace {

namespace fs = std::filesystem;

using lorvane::test::capture_error;

// The same two preconditions hold here as for a read-only engine: first the file, then its tables.
TEST(Stores, ReadOnlyNeedsADatabaseWithItsTables) {
    StoresFolder folder;
    const config_store::AppConfig& config = folder.config;

    domain::AppError e = capture_error([&] { open_stores(config, kEngineReadOnlyStores); });
    EXPECT_EQ(e.kind(), domain::ErrorKind::Config);
    EXPECT_NE(std::string(e.what()).find("knowledge base database does not exist"),
              std::string::npos)
        << e.what();
    EXPECT_FALSE(fs::exists(config.sqlite_path));
    EXPECT_FALSE(fs::exists(config.tantivy_path)) << "a read-only open creates nothing";

    {
        const storage::SqliteStore store = storage::open_database(config.sqlite_path);
        storage::sqlite::execute(*store.acquire(), "CREATE TABLE documents (doc_id TEXT)");
        // Closes the handle explicitly, so the next open meets a finished file.
        storage::close_database(store);
    }
    e = capture_error([&] { open_stores(config, kEngineReadOnlyStores); });
    EXPECT_EQ(e.kind(), domain::ErrorKind::Config);
    EXPECT_NE(std::string(e.what()).find("no index tables yet"), std::string::npos) << e.what();
}

TEST(Stores, EachModeOpensItsDatabaseAndBm25Handle) {
    StoresFolder folder;
    const config_store::AppConfig& config = folder.config;
    struct Case {
        StoresMode mode;
        bool read_only_database;
        bool bm25_writer;
    };
    // The writable engine comes first: it creates and migrates the database the read-only
    // engine then needs.
    const Case cases[] = {
        {kEngineWritableStores, false, false},
        {kEngineReadOnlyStores, true, false},
        {kCommandStores, false, true},
    };
    for (const Case& c : cases) {
        Stores stores = open_stores(config, c.mode);
        EXPECT_EQ(stores.store.read_only(), c.read_only_database);
        EXPECT_EQ(stores.bm25->writable(), c.bm25_writer);
        EXPECT_EQ(stores.embedder->dim(), 512u);
        // The vector table's width has to match what the embedder produces, or its vectors would
        // not fit the table.
        EXPECT_EQ(stores.vectors.dim, 512);
        // Optimizing may write to the database, so it is asked for only where the mode allows
        // writing.
        close_stores(stores, c.read_only_database ? DatabaseClose::WithoutOptimize
                                                  : DatabaseClose::Optimize);
        // A closed store refuses to hand out a connection, even though the object is still in
        // scope.
        EXPECT_THROW(stores.store.acquire(), domain::AppError);
    }
}

// Three opens of one folder: a command that holds the lock, an engine that does not need it, and a
// second command that is refused.
TEST(Stores, OnlyTheCommandsTakeTheBm25WriterLock) {
    StoresFolder folder;
    const config_store::AppConfig& config = folder.config;
    Stores command = open_stores(config, kCommandStores);

    // An engine coexists with a writer in another process (or here, another handle).
    Stores engine = open_stores(config, kEngineWritableStores);
    close_stores(engine, DatabaseClose::WithoutOptimize);

    // Still refused after the engine has closed, so closing a reader does not release the writer's
    // lock.
    const domain::AppError e = capture_error([&] { open_stores(config, kCommandStores); });
    EXPECT_EQ(e.kind(), domain::ErrorKind::Index);
    EXPECT_NE(std::string(e.what()).find("the directory lock was still held"), std::string::npos)
        << e.what();

    // Closing the stores frees the lock at once.
    close_stores(command, DatabaseClose::Optimize);
    Stores again = open_stores(config, kCommandStores);
    close_stores(again, DatabaseClose::Optimize);
}

// The files under `folder` that this process holds open.
std::vector<fs::path> open_files_under(const fs::path& folder) {
    // Reads the links in /proc/self/fd, so it needs Linux. Pipes and sockets appear there too, but
    // their targets are not paths under the folder.
    std::vector<fs::path> open;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
        // A handle may vanish between listing and reading, such as one used for the listing
        // itself. The error code lets the loop skip it without an exception.
        std::error_code ec;
        const fs::path target = fs::read_symlink(fd.path(), ec);
        // The added slash keeps a sibling out: for the folder "data", a file in "data2" does not
        // match.
        if (!ec && target.string().starts_with(folder.string() + "/")) {
            open.push_back(target);
        }
    }
    return open;
}

TEST(Stores, AFailedOpenReleasesWhatItOpened) {
    StoresFolder folder;
    config_store::AppConfig config = folder.config;
    // Points at a folder that is not created, so the embedder fails after other stores have been
    // opened.
    config.fastembed_cache_dir = folder.dir / "no-models";
    for (const StoresMode mode : {kEngineWritableStores, kCommandStores}) {
        const domain::AppError e = capture_error([&] { open_stores(config, mode); });
        EXPECT_NE(std::string(e.what()).find("local embedding model is missing"), std::string::npos)
            << e.what();
        // The database (and for the engine the BM25 reader) opened before the embedder
        // failed are closed again.
        EXPECT_TRUE(fs::exists(config.sqlite_path));
        // Compares with an empty list, not just a size, so that a failure prints the paths left
        // open.
        EXPECT_EQ(open_files_under(folder.dir / "data"), std::vector<fs::path>{});
    }
}

}  // namespace
}  // namespace lorvane::engine::test
