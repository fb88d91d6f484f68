/*
 * Runs the two recall lookups of a retrieval, one by embedding and one by keywords, and checks
 * whether the vector table has fallen behind the chunk records. For keywords, the question and the
 * plan's terms become one text, which is combined with the options into a prepared query and then
 * searched. Preparing is separate from searching, so a caller can compare a prepared query with an
 * earlier one, as the key in RunLookups does.
 */
#include "retrieval/recall.hpp"

#include <fmt/format.h>

#include "storage/sqlite/chunks.hpp"

namespace lorvane::retrieval {

// Takes no plan, so tags, terms and time range have no influence on this lookup.
std::vector<storage::VectorHit> vector_recall(const storage::VectorStore& store,
                                              std::span<const float> query_vector,
                                              const config_store::AppConfig& config) {
    return storage::vector_search(store, query_vector, config.vector_recall_k);
}

std::optional<std::string> vector_table_warning(const storage::SqliteStore& store,
                                                const storage::VectorStore& vectors) {
    const std::int64_t indexed =
        storage::count_chunks_by_status(store, domain::IndexStatus::Indexed);
    const std::uint64_t rows = storage::count_vector_rows(vectors);
    // The zero test comes first because a negative count cast to unsigned would turn huge. With
    // 120 chunks indexed, 80 rows give the warning and 150 do not.
    if (indexed <= 0 || rows >= static_cast<std::uint64_t>(indexed))
        return std::nullopt;
    return fmt::format(
        "the vector table holds only {} vectors but {} chunks are marked indexed; run reindex",
        rows, indexed);
}

// Terms the planner took from the question appear twice in the result: "rust async" becomes "rust
// async async rust".
std::string bm25_query_text(std::string_view question, const QueryPlan& plan) {
    std::string text(question);
    for (const std::string& term : plan.require) {
        text += ' ';
        text += term;
    }
    return text;
}

// The plan's terms reach the options either way, but become required_terms just when the request
// brought its own. Then the whole merged list is used, including terms read from the question.
storage::bm25::Bm25QueryOptions bm25_recall_options(const config_store::AppConfig& config,
                                                    const QueryPlan& plan,
                                                    bool request_has_require) {
    storage::bm25::Bm25QueryOptions options =
        config_store::bm25_query_options(config, plan.require);
    if (request_has_require)
        options.required_terms = plan.require;
    return options;
}

storage::bm25::Bm25Query bm25_recall_query(std::string_view question, const QueryPlan& plan,
                                           const config_store::AppConfig& config,
                                           bool request_has_require) {
    return storage::bm25::prepare_bm25_query(
        bm25_query_text(question, plan), bm25_recall_options(config, plan, request_has_require));
}

std::vector<storage::bm25::Bm25Hit> bm25_recall(const storage::bm25::Bm25Index& index,
                                                const storage::bm25::Bm25Query& query,
                                                const config_store::AppConfig& config) {
    // The index needs k >= 1; a configured size of 0 recalls nothing.
    if (config.bm25_recall_k == 0)
        return {};
    return storage::bm25::bm25_search(index, query, config.bm25_recall_k);
}

std::vector<storage::bm25::Bm25Hit> bm25_recall(const storage::bm25::Bm25Index& index,
                                                std::string_view question, const QueryPlan& plan,
                                                const config_store::AppConfig& config,
                                                bool request_has_require) {
    return bm25_recall(index, bm25_recall_query(question, plan, config, request_has_require),
                       config);
}

}  // namespace lorvane::retrieval
