#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "providers/embedding/embedding_provider.hpp"
#include "storage/bm25/bm25_index.hpp"
#include "storage/sqlite/chunks.hpp"
#include "storage/sqlite/documents.hpp"
#include "storage/sqlite/store.hpp"
#include "storage/vectors/vector_store.hpp"

namespace lorvane::test {

// The three stores in `data` (rag.sqlite, lance, tantivy), filled the way indexing leaves
// them: each chunk's vector in the vector table and in its row, its text, title and
// heading in the BM25 index, and the chunk marked indexed.
class IndexedLibrary {
  public:
    IndexedLibrary(const std::filesystem::path& data, std::size_t dim);
    ~IndexedLibrary();
    IndexedLibrary(const IndexedLibrary&) = delete;
    IndexedLibrary& operator=(const IndexedLibrary&) = delete;

    struct Chunk {
        std::string text;
        std::vector<float> vector;
        std::optional<std::string> heading = std::nullopt;
    };

    // Writes the document and its chunks (positions 0, 1, ...); returns the chunks.
    std::vector<storage::ChunkFields> add_note(const storage::DocumentFields& doc,
                                               const std::vector<Chunk>& chunks);
    // The same with each chunk's vector from `embedder`.
    std::vector<storage::ChunkFields> add_embedded_note(
        const storage::DocumentFields& doc, const std::vector<std::string>& texts,
        const providers::EmbeddingProvider& embedder,
        const std::vector<std::optional<std::string>>& headings = {});

    // Makes the keyword side searchable.
    void commit();
    // Commits and lets go of the BM25 writer, so another process may take it.
    void release_bm25();

    storage::SqliteStore store;
    storage::VectorStore vectors;
    std::shared_ptr<storage::bm25::Bm25Index> bm25;
};

// A note's document record: the id from the path, the title given (the path without its
// extension by default), stage raw, importance 3, file time `mtime_ms`.
storage::DocumentFields note_document(std::string_view path, std::int64_t mtime_ms = 1'000,
                                      std::optional<std::string> title = std::nullopt);

}  // namespace lorvane::test
