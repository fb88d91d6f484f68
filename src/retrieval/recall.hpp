#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config_store/app_config.hpp"
#include "config_store/derived.hpp"
#include "retrieval/planner/planner.hpp"
#include "storage/bm25/bm25_index.hpp"
#include "storage/sqlite/store.hpp"
#include "storage/vectors/vector_store.hpp"

namespace lorvane::retrieval {

// The `VECTOR_RECALL_K` nearest chunks of the query vector.
std::vector<storage::VectorHit> vector_recall(const storage::VectorStore& store,
                                              std::span<const float> query_vector,
                                              const config_store::AppConfig& config);

// The warning due when the vector table holds fewer rows than the chunks marked indexed:
// a damaged table would otherwise leave recall to BM25 without a word. None otherwise.
std::optional<std::string> vector_table_warning(const storage::SqliteStore& store,
                                                const storage::VectorStore& vectors);

// The BM25 query: the question, then the plan's require terms, joined by blanks.
std::string bm25_query_text(std::string_view question, const QueryPlan& plan);

// The search options: the configured boosts, and the plan's require terms when the
// configuration requires exact terms or the request named terms of its own.
storage::bm25::Bm25QueryOptions bm25_recall_options(const config_store::AppConfig& config,
                                                    const QueryPlan& plan,
                                                    bool request_has_require);

// The BM25 query of the question under the plan: `bm25_query_text` with `bm25_recall_options`.
storage::bm25::Bm25Query bm25_recall_query(std::string_view question, const QueryPlan& plan,
                                           const config_store::AppConfig& config,
                                           bool request_has_require);

// `BM25_RECALL_K` hits of a recall query; none with a recall size of 0.
std::vector<storage::bm25::Bm25Hit> bm25_recall(const storage::bm25::Bm25Index& index,
                                                const storage::bm25::Bm25Query& query,
                                                const config_store::AppConfig& config);

// `BM25_RECALL_K` hits for the question under the plan; none with a recall size of 0.
std::vector<storage::bm25::Bm25Hit> bm25_recall(const storage::bm25::Bm25Index& index,
                                                std::string_view question, const QueryPlan& plan,
                                                const config_store::AppConfig& config,
                                                bool request_has_require);

}  // namespace lorvane::retrieval
