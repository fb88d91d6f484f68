#pragma once

#include <span>
#include <string_view>

#include "config_store/app_config.hpp"
#include "providers/embedding/embedding_provider.hpp"
#include "retrieval/records.hpp"
#include "storage/bm25/bm25_index.hpp"
#include "storage/sqlite/store.hpp"
#include "storage/vectors/vector_store.hpp"

namespace lorvane::retrieval {

// What one retrieval borrows; it writes nothing to any of them.
struct RetrievalContext {
    const storage::SqliteStore& store;
    const storage::VectorStore& vectors;
    const storage::bm25::Bm25Index& bm25;
    const config_store::AppConfig& config;
};

// The question's embedding, computed on the calling thread. An empty result is Provider
// "embedding 返回为空".
providers::Embedding embed_question(const providers::EmbeddingProvider& embedder,
                                    std::string_view question);

// `embed_question`, then `retrieve_with_options`.
RetrievalResult retrieve(std::string_view question, const providers::EmbeddingProvider& embedder,
                         const RetrievalContext& context, const RetrievalOptions& options);

// One run of the pipeline, and when it finds no evidence and the request allows it, one
// more run with the question's keyword form and the same query vector.
RetrievalResult retrieve_with_options(std::string_view question,
                                      std::span<const float> query_vector,
                                      const RetrievalContext& context,
                                      const RetrievalOptions& options);

// One run of the stages: plan, recall, fusion, rows, names, filter, scores, rerank, floor,
// evidence, diversity, expansions and packing.
RetrievalResult run_retrieval_pipeline(std::string_view question,
                                       std::span<const float> query_vector,
                                       const RetrievalContext& context,
                                       const RetrievalOptions& options);

// The run's plan with the request merged in: its tags and require terms appended unless
// blank or present, its time range and scope in place of the plan's.
void merge_request_into_plan(QueryPlan& plan, const RetrievalOptions& options);

}  // namespace lorvane::retrieval
