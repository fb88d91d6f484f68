#pragma once

#include <string>
#include <vector>

namespace lorvane::storage::bm25 {

// What the BM25 search takes besides the query text. The defaults are the boosts of a
// search that has no configuration to take them from.
struct Bm25QueryOptions {
    std::vector<std::string> required_terms;  // each must occur as a phrase
    float title_boost = 2.0f;
    float heading_boost = 1.5f;
};

}  // namespace lorvane::storage::bm25
