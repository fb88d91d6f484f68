#pragma once

#include <functional>
#include <memory>

#include "config_store/app_config.hpp"
#include "ingestion/indexer/indexer.hpp"
#include "providers/embedding/embedding_provider.hpp"
#include "retrieval/pipeline.hpp"
#include "storage/bm25/bm25_index.hpp"
#include "storage/sqlite/store.hpp"
#include "storage/vectors/vector_store.hpp"

// The one way to open the knowledge base: the SQLite store, the embedder, the vector table
// and the BM25 index, opened together and closed together. Every front end and the engine
// open their stores here; none opens a store by itself.
namespace lorvane::engine {

enum class DatabaseAccess {
    Writable,  // created when missing (its folder too), WAL, migrated
    ReadOnly,  // must exist and hold the index tables; nothing is created or migrated
};

enum class Bm25Access {
    Writer,  // takes the folder's writer lock, held until the stores close
    Reader,  // never takes the lock, so it coexists with a writer in another process
};

struct StoresMode {
    DatabaseAccess database = DatabaseAccess::Writable;
    Bm25Access bm25 = Bm25Access::Writer;
};

// A command of the command line: it writes or searches for its own length.
inline constexpr StoresMode kCommandStores{DatabaseAccess::Writable, Bm25Access::Writer};
// A long-lived engine: opening it never takes the BM25 lock; an ingest takes a writer.
inline constexpr StoresMode kEngineWritableStores{DatabaseAccess::Writable, Bm25Access::Reader};
inline constexpr StoresMode kEngineReadOnlyStores{DatabaseAccess::ReadOnly, Bm25Access::Reader};

struct Stores {
    storage::SqliteStore store;
    std::shared_ptr<const providers::EmbeddingProvider> embedder;
    storage::VectorStore vectors;
    std::shared_ptr<storage::bm25::Bm25Index> bm25;

    retrieval::RetrievalContext retrieval_context(const config_store::AppConfig& config) const {
        return {store, vectors, *bm25, config};
    }
    // For an index run; the BM25 index must hold its writer.
    ingestion::IndexStores index_stores() const { return {store, *embedder, vectors, *bm25}; }
};

// The database alone, as `connect_stores` opens it (the pool of at most 4 connections,
// foreign keys on, 5 s busy time-out). Writable: Io error for the folder, Storage for the
// file, Migrate for the migrations. Read-only: Config error when the file is missing or
// lacks the `documents` and `chunks` tables.
storage::SqliteStore open_store_database(const config_store::AppConfig& config,
                                         DatabaseAccess access);

// Called once the embedder is open, before the vector table and the BM25 index are.
using EmbedderOpened = std::function<void(const providers::EmbeddingProvider&)>;

// The rest of the stores around a BM25 index the caller opened: the database, the embedder
// (`open_embedder`) and the vector table with the embedder's dimension. The first failure
// ends the open and releases what was opened so far.
Stores connect_stores(const config_store::AppConfig& config,
                      std::shared_ptr<storage::bm25::Bm25Index> bm25, DatabaseAccess access,
                      const EmbedderOpened& embedder_opened = {});

// Opens every store. A BM25 reader is opened first and handed to `connect_stores`, as the
// engine opens; the BM25 writer is taken last, once every cheaper open has succeeded, as
// the commands open. The first failure ends the open and releases what was opened so far.
Stores open_stores(const config_store::AppConfig& config, StoresMode mode,
                   const EmbedderOpened& embedder_opened = {});

enum class DatabaseClose {
    Optimize,         // the command line's: SQLite refreshes its planner statistics first
    WithoutOptimize,  // the engine's: no statement runs
};

// Releases the embedder and the vector table, lets go of the BM25 index (the last holder
// closes its writer and waits for its merges), then closes the database. The database is
// closed even when the BM25 close fails; that Index error is thrown afterwards.
void close_stores(Stores& stores, DatabaseClose how);

}  // namespace lorvane::engine
