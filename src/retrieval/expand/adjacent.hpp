#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "config_store/app_config.hpp"
#include "retrieval/records.hpp"
#include "storage/sqlite/store.hpp"

namespace lorvane::retrieval {

struct ExpansionStats {
    std::size_t parents = 0;            // hits whose neighbours were looked up
    std::size_t candidates = 0;         // neighbour rows read
    std::size_t added = 0;              // neighbours added
    std::size_t rejected = 0;           // neighbours that failed the similarity rule
    std::size_t without_embedding = 0;  // neighbour rows without a stored embedding
    std::size_t by_fence = 0;           // neighbours accepted by the open-fence rule
    bool operator==(const ExpansionStats&) const = default;
};

// Pulls in, right after each hit, the neighbouring chunks of its note that carry on its
// passage: those about as close to the question as the hit itself, or the rest of a code
// fence the hit leaves open. Uses the embeddings stored with the chunk rows. On a failed
// read the list is left untouched.
ExpansionStats expand_adjacent_chunks(std::vector<RetrievalHit>& hits,
                                      std::span<const float> query_vector,
                                      const config_store::AppConfig& config,
                                      const storage::SqliteStore& store);

// True when both chunks sit in the same section and the hit's text leaves a ``` fence
// open (an odd number of markers).
bool continues_open_fence(std::string_view hit_text, const std::optional<std::string>& hit_heading,
                          const std::optional<std::string>& neighbour_heading);

// Cosine of the two vectors in single precision; 0 for vectors of different or zero
// length, or of (nearly) zero norm.
float cosine_similarity(std::span<const float> a, std::span<const float> b);

}  // namespace lorvane::retrieval
