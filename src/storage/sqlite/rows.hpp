#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/enums.hpp"
#include "storage/sqlite/connection.hpp"

namespace lorvane::storage {

// What ingestion writes for a note: the columns of `DocumentRow` that it owns.
struct DocumentFields {
    std::string doc_id;
    std::string source_path;
    std::optional<std::string> source_uri;
    std::string source_title;
    domain::SourceType source_type = domain::SourceType::Note;
    std::string content_hash;
    std::int64_t file_size = 0;
    std::int64_t file_mtime_ms = 0;
    domain::KnowledgeStage knowledge_stage = domain::KnowledgeStage::Raw;
    std::int64_t importance = 3;
    std::optional<std::string> expire_at;
    std::vector<std::string> tags;
    std::string embedding_model;
    std::string index_version;
};

// One row of `documents`. `excluded_reason` is not part of it; statements that need the
// user's exclusion read it in SQL.
struct DocumentRow : DocumentFields {
    domain::Lifecycle lifecycle = domain::Lifecycle::Active;
    std::optional<std::string> indexed_at;
    std::optional<std::string> deleted_at;
    std::string created_at;
    std::string updated_at;
};

// What ingestion writes for one chunk; the state columns are the store's.
struct ChunkFields {
    std::string chunk_id;
    std::string doc_id;
    std::int64_t chunk_index = 0;
    std::optional<std::string> heading_path;
    std::string chunk_text;
    std::int64_t token_count = 0;
    std::string content_hash;
    std::optional<std::int64_t> start_char;
    std::optional<std::int64_t> end_char;
};

// One row of `chunks`, without its embedding.
struct ChunkRow : ChunkFields {
    domain::IndexStatus index_status = domain::IndexStatus::Pending;
    std::optional<std::string> index_error;
};

// A chunk joined with the columns of its document that retrieval, indexing and answering
// need. `source_type`, `knowledge_stage` and `doc_lifecycle` are the stored words; the
// document's lifecycle already folds in its exclusion (archived, or deleted when forgotten).
// `chunk_lifecycle` is the chunk's own: an edited note keeps its superseded chunks as
// archived rows of an active document, and only this field tells them from live ones.
struct ChunkHit {
    ChunkRow chunk;
    std::string source_title;
    std::string source_path;
    std::optional<std::string> source_uri;
    std::string source_type;
    std::string knowledge_stage;
    std::int64_t importance = 3;
    std::optional<std::string> expire_at;
    std::vector<std::string> tags;
    std::optional<std::vector<float>> embedding;
    std::string doc_lifecycle;
    domain::Lifecycle chunk_lifecycle = domain::Lifecycle::Active;
    std::int64_t doc_mtime_ms = 0;
};

// Readers by column name. A NULL in a required column, a missing column or a value of
// the wrong storage class is a Storage error; an unknown enumeration word is the Invalid
// error "invalid value for {column}: {text}". Tags read as empty when their column cannot
// be read at all (files from before tags existed); a hit's embedding is absent unless it
// holds a whole number of floats.
DocumentRow read_document_row(const sqlite::Row& row);
ChunkRow read_chunk_row(const sqlite::Row& row);
ChunkHit read_chunk_hit_row(const sqlite::Row& row);

}  // namespace lorvane::storage
