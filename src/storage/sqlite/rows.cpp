/*
 * Turns the current row of a statement into the plain structs the rest of the storage code uses,
 * looking up each column by name. Column order in a SELECT therefore does not matter, but its
 * names and aliases do. Enumeration words pass through `read_enum` and tags through `read_tags`,
 * while `read_chunk_hit_row` builds on `read_chunk_row` and adds the document's columns.
 */
#include "storage/sqlite/rows.hpp"

#include "storage/sqlite/encodings.hpp"

namespace lorvane::storage {

namespace {

template <class E>
E read_enum(const sqlite::Row& row, std::string_view column) {
    return domain::decode_enum_column<E>(row.text(column));
}

// An unreadable column gives an empty list here instead of an error, unlike the required text
// columns.
std::vector<std::string> read_tags(const sqlite::Row& row) {
    auto stored = row.text_if_readable("tags");
    return stored ? parse_tags_column(*stored) : std::vector<std::string>{};
}

}  // namespace

// A statement must supply every column named here except `tags`. The first read that throws
// abandons the whole row, so no partly filled struct reaches the caller.
DocumentRow read_document_row(const sqlite::Row& row) {
    DocumentRow doc;
    doc.doc_id = row.text("doc_id");
    doc.source_path = row.text("source_path");
    doc.source_uri = row.optional_text("source_uri");
    doc.source_title = row.text("source_title");
    doc.source_type = read_enum<domain::SourceType>(row, "source_type");
    doc.content_hash = row.text("content_hash");
    doc.file_size = row.integer("file_size");
    doc.file_mtime_ms = row.integer("file_mtime_ms");
    doc.knowledge_stage = read_enum<domain::KnowledgeStage>(row, "knowledge_stage");
    doc.importance = row.integer("importance");
    doc.expire_at = row.optional_text("expire_at");
    doc.tags = read_tags(row);
    doc.lifecycle = read_enum<domain::Lifecycle>(row, "lifecycle");
    doc.embedding_model = row.text("embedding_model");
    doc.index_version = row.text("index_version");
    doc.indexed_at = row.optional_text("indexed_at");
    doc.deleted_at = row.optional_text("deleted_at");
    doc.created_at = row.text("created_at");
    doc.updated_at = row.text("updated_at");
    return doc;
}

ChunkRow read_chunk_row(const sqlite::Row& row) {
    ChunkRow chunk;
    chunk.chunk_id = row.text("chunk_id");
    chunk.doc_id = row.text("doc_id");
    chunk.chunk_index = row.integer("chunk_index");
    chunk.heading_path = row.optional_text("heading_path");
    chunk.chunk_text = row.text("chunk_text");
    chunk.token_count = row.integer("token_count");
    chunk.content_hash = row.text("content_hash");
    // The offsets stay empty when NULL, which keeps a stored 0 distinct from no offset at all.
    chunk.start_char = row.optional_integer("start_char");
    chunk.end_char = row.optional_integer("end_char");
    chunk.index_status = read_enum<domain::IndexStatus>(row, "index_status");
    chunk.index_error = row.optional_text("index_error");
    return chunk;
}

ChunkHit read_chunk_hit_row(const sqlite::Row& row) {
    ChunkHit hit;
    // The joined statement must expose the chunk's columns under their own names, since
    // `content_hash` and `lifecycle` are also columns of the document.
    hit.chunk = read_chunk_row(row);
    hit.source_title = row.text("source_title");
    hit.source_path = row.text("source_path");
    hit.source_uri = row.optional_text("source_uri");
    // Kept as the stored word and not decoded, so a word outside the enumeration does not fail a
    // hit here, though it would fail `read_document_row`.
    hit.source_type = row.text("source_type");
    hit.knowledge_stage = row.text("knowledge_stage");
    hit.importance = row.integer("importance");
    hit.expire_at = row.optional_text("expire_at");
    hit.tags = read_tags(row);
    // Without a readable blob the field keeps its empty default, and the hit is still returned.
    if (auto blob = row.blob_if_readable("embedding")) {
        hit.embedding = embedding_from_blob(*blob);
    }
    hit.doc_lifecycle = row.text("doc_lifecycle");
    // Plain `lifecycle` must be the chunk's own and `doc_lifecycle` the document's; swapping the
    // aliases would make superseded chunks look live.
    hit.chunk_lifecycle = read_enum<domain::Lifecycle>(row, "lifecycle");
    hit.doc_mtime_ms = row.integer("doc_mtime_ms");
    return hit;
}

}  // namespace lorvane::storage
