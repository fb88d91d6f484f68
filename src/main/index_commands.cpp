// `ingest`, `index` and `reindex`: the commands that write the stores. Each opens what it
// needs for the length of the command and closes the SQLite store at the end.

#include <iostream>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "config_store/app_config.hpp"
#include "ingestion/indexer/indexer.hpp"
#include "ingestion/pipeline/ingest.hpp"
#include "ingestion/vault/vault_scan.hpp"
#include "main/derived_folders.hpp"
#include "main/maintenance_commands.hpp"
#include "providers/embedding/onnx_embedder.hpp"
#include "report/maintenance_report.hpp"
#include "storage/bm25/bm25_index.hpp"
#include "storage/migrations/runner.hpp"
#include "storage/sqlite/chunks.hpp"
#include "storage/sqlite/store.hpp"
#include "storage/vectors/table.hpp"
#include "storage/vectors/vector_store.hpp"

namespace lorvane::main {

namespace {

constexpr std::uint64_t kDefaultBatch = 64;

storage::SqliteStore open_migrated(const config_store::AppConfig& config) {
    storage::SqliteStore store = storage::open_database(config.sqlite_path);
    storage::run_migrations(store);
    return store;
}

// The stores an index run writes, opened in the order the commands open them.
struct IndexTargets {
    std::unique_ptr<providers::OnnxEmbedder> embedder;
    storage::VectorStore vectors;
    std::shared_ptr<storage::bm25::Bm25Index> bm25;
};

IndexTargets open_index_targets(const config_store::AppConfig& config,
                                std::unique_ptr<providers::OnnxEmbedder> embedder) {
    IndexTargets targets;
    targets.vectors = storage::connect_vector_store(config.lance_path, embedder->dim());
    targets.embedder = std::move(embedder);
    targets.bm25 = storage::bm25::Bm25Index::open_or_create(config.tantivy_path);
    return targets;
}

ingestion::IndexStats index_into(const storage::SqliteStore& store,
                                 const config_store::AppConfig& config, const IndexTargets& targets,
                                 const ingestion::IndexOptions& options) {
    return ingestion::index_pending_chunks(store, *targets.embedder, {}, config, targets.vectors,
                                           *targets.bm25, options);
}

// Every note file of the vault. A run with a limit counts only the files it took, while
// the report shows them all.
std::uint64_t notes_found(const config_store::AppConfig& config,
                          const ingestion::IngestStats& stats,
                          const std::optional<std::uint64_t>& limit) {
    if (!limit || stats.files_scanned < *limit) {
        return stats.files_scanned;
    }
    return ingestion::scan_vault(config.obsidian_vault).size();
}

}  // namespace

int run_ingest(const Invocation& invocation) {
    const config_store::AppConfig& config = invocation.config;
    const ingestion::IngestOptions options{
        .limit = arg_usize(invocation.args, "--limit"),
        .dry_run = has_flag(invocation.args, "--dry-run"),
    };
    report::print_ingest_header(std::cout, config.obsidian_vault.string(),
                                config.sqlite_path.string(), options.dry_run, options.limit);
    std::cout << std::flush;

    const storage::SqliteStore store = open_migrated(config);
    const ingestion::IngestStats stats = ingestion::run_ingest(store, config, options);
    report::print_ingest_stats(std::cout, stats, notes_found(config, stats, options.limit));
    if (!options.dry_run) {
        report::print_ingest_library(std::cout, storage::count_index_stats(store));
    }
    std::cout << std::flush;
    storage::close_database(store);
    return 0;
}

int run_index(const Invocation& invocation) {
    const config_store::AppConfig& config = invocation.config;
    const ingestion::IndexOptions options{
        .limit = arg_usize(invocation.args, "--limit"),
        .batch_size = std::max<std::uint64_t>(
            arg_usize(invocation.args, "--batch").value_or(kDefaultBatch), 1),
        .build_ann_index = true,
    };
    report::print_index_header(std::cout, config.sqlite_path.string(), config.lance_path.string(),
                               config.tantivy_path.string());
    std::cout << std::flush;

    const storage::SqliteStore store = open_migrated(config);
    auto embedder = providers::open_embedder(config);
    report::print_embedding_line(std::cout, embedder->model_name(), embedder->dim(),
                                 config.fastembed_cache_dir.string());
    std::cout << std::flush;
    const IndexTargets targets = open_index_targets(config, std::move(embedder));

    const ingestion::IndexStats stats = index_into(store, config, targets, options);
    report::print_index_stats(std::cout, stats);
    std::cout << '\n';
    report::print_library_line(std::cout, storage::count_index_stats(store));
    std::cout << std::flush;
    storage::close_database(store);
    return 0;
}

// Throws both derived indexes away and rebuilds them from the database. Two guards come
// before anything is reset or deleted: each folder must be one of our own indexes, and
// the BM25 writer lock must be free and stays held until both folders are gone, so a
// writer in another process can neither be running nor start meanwhile.
int run_reindex(const Invocation& invocation) {
    const config_store::AppConfig& config = invocation.config;
    const DerivedFolder folders[] = {
        {config.lance_path, "LANCE_PATH", storage::vectors::kFolderMarker,
         storage::is_vector_database_folder},
        {config.tantivy_path, "TANTIVY_PATH", storage::bm25::kBm25MarkerFile,
         storage::bm25::has_bm25_marker},
    };
    report::print_reindex_header(std::cout, config.lance_path.string(),
                                 config.tantivy_path.string());
    std::cout << std::flush;

    const auto& [vector_folder, bm25_folder] = folders;
    check_deletable(vector_folder);
    std::optional<storage::bm25::WriterLock> writer_lock;
    if (check_deletable(bm25_folder)) {
        writer_lock.emplace(storage::bm25::lock_bm25_folder(bm25_folder.path));
    }

    {
        const storage::SqliteStore store = open_migrated(config);
        const std::uint64_t reset = storage::reset_chunks_to_pending(store);
        std::cout << fmt::format("reset {} chunks to pending\n", reset) << std::flush;
        storage::close_database(store);
    }
    for (const DerivedFolder& folder : folders) {
        if (check_deletable(folder)) {
            delete_folder(folder.path);
            std::cout << fmt::format("deleted {}\n", folder.path.string()) << std::flush;
        }
    }
    writer_lock.reset();

    const storage::SqliteStore store = open_migrated(config);
    const IndexTargets targets = open_index_targets(config, providers::open_embedder(config));
    const ingestion::IndexStats stats =
        index_into(store, config, targets,
                   {.limit = std::nullopt, .batch_size = kDefaultBatch, .build_ann_index = true});
    report::print_reindex_stats(std::cout, stats);
    report::print_library_line(std::cout, storage::count_index_stats(store));
    std::cout << std::flush;
    storage::close_database(store);
    return 0;
}

}  // namespace lorvane::main
