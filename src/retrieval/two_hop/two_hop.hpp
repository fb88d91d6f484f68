#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "providers/embedding/embedding_provider.hpp"
#include "retrieval/pipeline.hpp"
#include "retrieval/records.hpp"

namespace lorvane::retrieval {

struct TwoHopResult {
    RetrievalResult result;  // the first hop's, or the merged one after a second hop
    std::vector<std::string> extra_queries;
    std::optional<std::string> trigger;  // "weak_evidence" when the second hop ran
    std::uint8_t hops = 1;
};

// The first hop, and on weak evidence a second one: up to TWO_HOP_MAX_EXTRA queries built
// from the question and its best hit, embedded in one call, retrieved and merged into the
// first hop's ranked list, which is then floored, judged, diversified, expanded and packed
// again. Without an embedder there is no second hop.
TwoHopResult two_hop_retrieve(const RetrievalContext& context,
                              const providers::EmbeddingProvider* embedder,
                              const RetrievalOptions& options, std::string_view question,
                              std::span<const float> query_vector);

}  // namespace lorvane::retrieval
