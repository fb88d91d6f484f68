#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// What the runs of one request looked up, so that a later run over the same context (the
// semantic retry) takes a lookup whose inputs equal the kept one's instead of running it
// again: the same results from the same stores, without the second search.
struct RunLookups {
    template <class Key, class Value>
    struct Kept {
        Key key;
        Value value;
    };
    struct Bm25Key {
        storage::bm25::Bm25Query query;
        std::size_t k = 0;
        bool operator==(const Bm25Key&) const = default;
    };
    struct VectorKey {
        std::vector<float> query_vector;
        std::size_t k = 0;
        bool operator==(const VectorKey&) const = default;
    };
    std::optional<Kept<VectorKey, std::vector<storage::VectorHit>>> vector_hits;
    std::optional<Kept<Bm25Key, std::vector<storage::bm25::Bm25Hit>>> bm25_hits;
    std::optional<Kept<std::vector<FusedCandidate>, std::vector<RetrievalHit>>> fused_hits;
    std::optional<Kept<std::vector<std::string>, std::vector<storage::ChunkHit>>> named_notes;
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
// The same run, taking what `lookups` kept where the inputs are equal and keeping its own.
RetrievalResult run_retrieval_pipeline(std::string_view question,
                                       std::span<const float> query_vector,
                                       const RetrievalContext& context,
                                       const RetrievalOptions& options, RunLookups& lookups);

// The run's plan with the request merged in: its tags and require terms appended unless
// blank or present, its time range and scope in place of the plan's.
void merge_request_into_plan(QueryPlan& plan, const RetrievalOptions& options);

}  // namespace lorvane::retrieval
