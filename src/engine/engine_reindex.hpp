#pragma once

#include "engine/engine.hpp"
#include "engine/reindex.hpp"

namespace lorvane::engine {

// Rebuilds the engine's vector table and BM25 index from its chunks while the engine lock
// is held for writing, in this order: a read-only engine refuses, so does one whose
// `ingest_running` is set (both Invalid, nothing waited for); the lock is taken (Invalid
// `kEngineRebuilding` without a store set); then `reindex` on the engine's stores, whose
// database, embedder and LLM clients stay. A refusal of its guard (a folder that is not
// ours, a lock another process holds) puts the store set back untouched. Any later
// failure drops what the rebuild had and opens a whole new store set with `open_engine`;
// when that fails too it is logged as an ERROR (target "lorvane::engine") and the engine
// stays without a store set. Either way the rebuild's own error is thrown.
ReindexResult engine_reindex(Engine& engine);

}  // namespace lorvane::engine
