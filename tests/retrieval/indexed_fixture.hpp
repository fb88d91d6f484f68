/*
 * Base fixture for tests that run the whole retrieval pipeline. Notes go in through the library
 * helper, commit() follows the last one, and context() then bundles the stores with the
 * configuration for a run.
 */
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "retrieval/pipeline.hpp"
#include "storage/store_fixture.hpp"
#include "support/indexed_library.hpp"

namespace lorvane::retrieval::test {

// A migrated store with a vector table and a BM25 index beside it, filled like indexing.
class IndexedStores : public storage::test::StoreTest {
  protected:
    using NoteChunk = lorvane::test::IndexedLibrary::Chunk;

    // The default of four matches the four-component vectors that the pipeline tests write by
    // hand.
    explicit IndexedStores(std::size_t dim = 4) : library_(dir_ / "data", dim) {}

    std::vector<storage::ChunkFields> add_note(const storage::DocumentFields& doc,
                                               const std::vector<NoteChunk>& chunks) {
        return library_.add_note(doc, chunks);
    }
    std::vector<storage::ChunkFields> add_embedded_note(
        const storage::DocumentFields& doc, const std::vector<std::string>& texts,
        const providers::EmbeddingProvider& embedder) {
        return library_.add_embedded_note(doc, texts, embedder);
    }
    void commit() { library_.commit(); }

    // Built anew on each call, so a change to config_ made before the call reaches the next run.
    RetrievalContext context() const { return {store_, library_.vectors, *library_.bm25, config_}; }

    config_store::AppConfig config_;

  private:
    lorvane::test::IndexedLibrary library_;
};

}  // namespace lorvane::retrieval::test
