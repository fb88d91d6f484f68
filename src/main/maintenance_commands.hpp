#pragma once

#include <cstdint>

#include "config_store/app_config.hpp"
#include "ingestion/indexer/indexer.hpp"
#include "ingestion/pipeline/ingest.hpp"
#include "main/commands.hpp"

// The commands that look at the derived stores and maintain them.
namespace lorvane::main {

int run_stats(const Invocation& invocation);
int run_samples(const Invocation& invocation);
int run_ingest(const Invocation& invocation);
int run_index(const Invocation& invocation);
int run_reindex(const Invocation& invocation);
int run_inbox(const Invocation& invocation);

// The bodies of `ingest` and `index` with their report lines, for the commands that run
// them after their own work. They throw what the run throws.
void ingest_body(const config_store::AppConfig& config, const ingestion::IngestOptions& options);
inline constexpr std::uint64_t kDefaultBatch = 64;
void index_body(const config_store::AppConfig& config, const ingestion::IndexOptions& options);

}  // namespace lorvane::main
