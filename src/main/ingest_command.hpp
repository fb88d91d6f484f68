#pragma once

#include "config_store/app_config.hpp"
#include "ingestion/pipeline/ingest.hpp"
#include "main/command_table.hpp"

namespace lorvane::main {

// `ingest [--dry-run] [--limit N]`: scans the vault into the database.
int run_ingest(const Invocation& invocation);

// The body of `ingest` with its report lines, for the commands that run it after their
// own work. It throws what the run throws.
void ingest_body(const config_store::AppConfig& config, const ingestion::IngestOptions& options);

}  // namespace lorvane::main
