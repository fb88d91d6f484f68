#include "retrieval/recall.hpp"

namespace lorvane::retrieval {

std::vector<storage::VectorHit> vector_recall(const storage::VectorStore& store,
                                              std::span<const float> query_vector,
                                              const config_store::AppConfig& config) {
    return storage::vector_search(store, query_vector, config.vector_recall_k);
}

std::string bm25_query_text(std::string_view question, const QueryPlan& plan) {
    std::string text(question);
    for (const std::string& term : plan.require) {
        text += ' ';
        text += term;
    }
    return text;
}

storage::bm25::Bm25QueryOptions bm25_recall_options(const config_store::AppConfig& config,
                                                    const QueryPlan& plan,
                                                    bool request_has_require) {
    storage::bm25::Bm25QueryOptions options =
        config_store::bm25_query_options(config, plan.require);
    if (request_has_require)
        options.required_terms = plan.require;
    return options;
}

std::vector<storage::bm25::Bm25Hit> bm25_recall(const storage::bm25::Bm25Index& index,
                                                std::string_view question, const QueryPlan& plan,
                                                const config_store::AppConfig& config,
                                                bool request_has_require) {
    // The index needs k >= 1; a configured size of 0 recalls nothing.
    if (config.bm25_recall_k == 0)
        return {};
    return storage::bm25::bm25_search(index, bm25_query_text(question, plan), config.bm25_recall_k,
                                      bm25_recall_options(config, plan, request_has_require));
}

}  // namespace lorvane::retrieval
