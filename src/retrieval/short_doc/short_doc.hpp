#pragma once

#include <cstddef>
#include <vector>

#include "config_store/app_config.hpp"
#include "retrieval/records.hpp"
#include "storage/sqlite/store.hpp"

namespace lorvane::retrieval {

// Completes short notes: after the first hit of each document with at most
// SHORT_DOC_MAX_CHUNKS active chunks, adds the document's other chunks in chunk order,
// within SHORT_DOC_MAX_CHARS added characters for the whole list. Returns the number of
// hits added; nothing happens with SHORT_DOC_EXPAND off. On a failed read the list is
// left untouched.
std::size_t expand_short_docs(std::vector<RetrievalHit>& hits, const storage::SqliteStore& store,
                              const config_store::AppConfig& config);

}  // namespace lorvane::retrieval
