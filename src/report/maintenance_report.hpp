#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "ingestion/indexer/indexer.hpp"
#include "ingestion/pipeline/ingest.hpp"
#include "storage/sqlite/chunks.hpp"
#include "storage/sqlite/library_stats.hpp"

// The text reports of the maintenance commands, line by line as the console shows them.
namespace lorvane::report {

// `stats`: the counts and the index-version line, which names a vector table that holds
// fewer rows than the chunks marked indexed.
void print_stats_counts(std::ostream& out, const storage::IndexCounts& counts,
                        std::uint64_t vector_rows, std::string_view index_version);
// `stats`: one "documents/<lifecycle>" line.
void print_lifecycle_count(std::ostream& out, std::string_view lifecycle, std::int64_t count);

// `ingest`: the title block, ending in an empty line.
void print_ingest_header(std::ostream& out, std::string_view vault, std::string_view database,
                         bool dry_run, const std::optional<std::uint64_t>& limit);
// `ingest`: the run's counters; "scanned" is every note file the scan found.
void print_ingest_stats(std::ostream& out, const ingestion::IngestStats& stats);
// `ingest`: the library line after a run that wrote, and the note about pending chunks.
void print_ingest_library(std::ostream& out, const storage::IndexCounts& counts);

// `index`: the title block.
void print_index_header(std::ostream& out, std::string_view database, std::string_view vectors,
                        std::string_view bm25);
// `index`: the embedding model as measured, then an empty line.
void print_embedding_line(std::ostream& out, std::string_view model, std::size_t dim,
                          std::string_view cache);
void print_index_stats(std::ostream& out, const ingestion::IndexStats& stats);

// `reindex`: the title block naming both folders it will delete.
void print_reindex_header(std::ostream& out, std::string_view vectors, std::string_view bm25);
// `reindex`: the steps as they happen, each line flushed so that it stays when a later
// step fails.
void print_reindex_reset(std::ostream& out, std::uint64_t reset_chunks);
void print_reindex_deleted(std::ostream& out, std::string_view folder);
void print_reindex_stats(std::ostream& out, const ingestion::IndexStats& stats);

// `index` and `reindex`: the library after the run.
void print_library_line(std::ostream& out, const storage::IndexCounts& counts);

// `samples`: the statistics line and the empty line after it, then one block per chunk.
void print_sample_stats(std::ostream& out, const storage::SampleStats& stats);
void print_sample_row(std::ostream& out, const storage::SampleRow& row);

}  // namespace lorvane::report
