#pragma once

#include <cstdint>

#include "config_store/app_config.hpp"
#include "ingestion/indexer/indexer.hpp"
#include "main/command_table.hpp"

namespace lorvane::main {

// `index [--limit N] [--batch N]`: embeds the pending chunks into the derived indexes.
int run_index(const Invocation& invocation);

// The body of `index` with its report lines, for the commands that run it after their own
// work. It throws what the run throws.
inline constexpr std::uint64_t kDefaultBatch = 64;
void index_body(const config_store::AppConfig& config, const ingestion::IndexOptions& options);

}  // namespace lorvane::main
