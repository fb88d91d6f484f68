/*
 * Builds a small searchable library straight through the storage layer. add_note() writes a
 * document and its chunks to the SQLite store, the BM25 index and the vector store, and
 * add_embedded_note() does the same after computing the vectors. BM25 writes are committed
 * separately, by commit() or release_bm25().
 */
#include "support/indexed_library.hpp"

#include "domain/hash.hpp"
#include "storage/migrations/runner.hpp"

namespace lorvane::test {

IndexedLibrary::IndexedLibrary(const std::filesystem::path& data, std::size_t dim)
    : store(storage::open_database(data / "rag.sqlite")),
      vectors(storage::connect_vector_store(data / "lance", dim)),
      bm25(storage::bm25::Bm25Index::open_or_create(data / "tantivy")) {
    // The tables must exist before add_note() writes the first row.
    storage::run_migrations(store);
}

IndexedLibrary::~IndexedLibrary() {
    release_bm25();
}

// The document row goes in before the chunks that refer to it. Each vector should have the `dim`
// entries given to the constructor.
std::vector<storage::ChunkFields> IndexedLibrary::add_note(const storage::DocumentFields& doc,
                                                           const std::vector<Chunk>& chunks) {
    storage::upsert_document(store, doc);
    std::vector<storage::ChunkFields> written;
    std::vector<std::string> ids;
    std::vector<std::vector<float>> vecs;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        storage::ChunkFields c;
        c.content_hash = domain::content_hash_for(chunks[i].text);
        // The content hash comes first because the chunk id is derived from it.
        c.chunk_id = domain::chunk_id_for(doc.doc_id, i, c.content_hash);
        c.doc_id = doc.doc_id;
        c.chunk_index = static_cast<std::int64_t>(i);
        c.heading_path = chunks[i].heading;
        c.chunk_text = chunks[i].text;
        // A rough estimate that is never zero: 10 bytes give 3, an empty text gives 1.
        c.token_count = static_cast<std::int64_t>(c.chunk_text.size() / 4 + 1);
        storage::insert_chunk(store, c);
        storage::bm25::write_bm25_documents(
            *bm25, {c.chunk_id, c.chunk_text, doc.source_title, c.heading_path.value_or("")});
        // ids and vecs are parallel lists, so both must grow by one per chunk.
        ids.push_back(c.chunk_id);
        vecs.push_back(chunks[i].vector);
        written.push_back(std::move(c));
    }
    storage::store_chunk_embeddings(store, ids, vecs);
    storage::write_chunk_vectors(vectors, ids, vecs);
    // Marked last, after the embeddings and vectors have been written.
    storage::mark_chunks_indexed(store, ids);
    return written;
}

std::vector<storage::ChunkFields> IndexedLibrary::add_embedded_note(
    const storage::DocumentFields& doc, const std::vector<std::string>& texts,
    const providers::EmbeddingProvider& embedder,
    const std::vector<std::optional<std::string>>& headings) {
    const std::vector<providers::Embedding> vecs = embedder.embed(texts);
    std::vector<Chunk> chunks;
    // `headings` may be shorter than `texts`; the remaining chunks get no heading.
    for (std::size_t i = 0; i < texts.size(); ++i)
        chunks.push_back({texts[i], vecs[i], i < headings.size() ? headings[i] : std::nullopt});
    return add_note(doc, chunks);
}

void IndexedLibrary::commit() {
    storage::bm25::commit_bm25(*bm25);
}

// A second call does nothing, so the destructor may follow an explicit release. Afterwards
// add_note() and commit() must not be called, as both dereference bm25.
void IndexedLibrary::release_bm25() {
    if (bm25) {
        storage::bm25::commit_bm25(*bm25);
        storage::bm25::wait_bm25_merge(std::move(bm25));
        bm25.reset();
    }
}

storage::DocumentFields note_document(std::string_view path, std::int64_t mtime_ms,
                                      std::optional<std::string> title) {
    storage::DocumentFields doc;
    doc.doc_id = domain::doc_id_for(path);
    doc.source_path = std::string(path);
    // Without a title the path up to its last dot is used: "a/Plan.md" gives "a/Plan", and a path
    // with no dot is kept whole.
    doc.source_title = title.value_or(std::string(path.substr(0, path.rfind('.'))));
    doc.source_type = domain::SourceType::Note;
    // Hashes the path rather than any text, so documents for the same path share this value
    // whatever their chunks hold.
    doc.content_hash = domain::content_hash_for(path);
    doc.file_size = 10;
    doc.file_mtime_ms = mtime_ms;
    doc.embedding_model = "bge-small-zh-v1.5";
    doc.index_version = "4";
    return doc;
}

}  // namespace lorvane::test
