/*
 * Holds the database schema as five SQL steps and hands them out in the order in which they are to
 * run. Later steps build on earlier ones: step 2 rebuilds the chunks table of step 1 by copying a
 * fixed list of columns, and step 4 adds a column to the rebuilt table. Each SQL text is
 * checksummed whole, so even a space or an SQL comment changed inside a literal counts as a
 * modification. A schema change therefore needs a new step at the end.
 */
#include "storage/migrations/embedded.hpp"

#include <array>

namespace lorvane::storage::migrations {

namespace {

// Documents and chunks inserted without a lifecycle start as 'active'. The run counters default to
// 0 but accept an explicit NULL. UNIQUE (doc_id, chunk_index) covers chunks of any lifecycle here,
// so position 0 of a document can be held once; step 2 narrows this to active chunks, and an
// archived and an active chunk can then share position 0.
constexpr std::string_view kInit = R"sql(
CREATE TABLE documents (
    doc_id TEXT PRIMARY KEY,
    source_path TEXT NOT NULL UNIQUE,
    source_uri TEXT,
    source_title TEXT NOT NULL,
    source_type TEXT NOT NULL,
    content_hash TEXT NOT NULL,
    file_size INTEGER NOT NULL,
    file_mtime_ms INTEGER NOT NULL,
    knowledge_stage TEXT NOT NULL,
    importance INTEGER NOT NULL DEFAULT 3,
    expire_at TEXT NULL,
    lifecycle TEXT NOT NULL DEFAULT 'active',
    embedding_model TEXT NOT NULL,
    index_version TEXT NOT NULL,
    indexed_at TEXT NULL,
    deleted_at TEXT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE INDEX idx_documents_lifecycle ON documents(lifecycle);
CREATE INDEX idx_documents_stage ON documents(knowledge_stage);

CREATE TABLE chunks (
    chunk_id TEXT PRIMARY KEY,
    doc_id TEXT NOT NULL,
    chunk_index INTEGER NOT NULL,
    heading_path TEXT,
    chunk_text TEXT NOT NULL,
    token_count INTEGER NOT NULL,
    content_hash TEXT NOT NULL,
    start_char INTEGER,
    end_char INTEGER,
    index_status TEXT NOT NULL DEFAULT 'pending',
    index_error TEXT NULL,
    lifecycle TEXT NOT NULL DEFAULT 'active',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    FOREIGN KEY (doc_id) REFERENCES documents(doc_id),
    UNIQUE (doc_id, chunk_index)
);
CREATE INDEX idx_chunks_doc_id ON chunks(doc_id);
CREATE INDEX idx_chunks_status ON chunks(index_status);
CREATE INDEX idx_chunks_lifecycle ON chunks(lifecycle);

CREATE TABLE ingest_runs (
    run_id TEXT PRIMARY KEY,
    trigger_type TEXT NOT NULL,
    started_at TEXT NOT NULL,
    finished_at TEXT NULL,
    status TEXT NOT NULL,
    files_scanned INTEGER DEFAULT 0,
    documents_added INTEGER DEFAULT 0,
    documents_updated INTEGER DEFAULT 0,
    documents_deleted INTEGER DEFAULT 0,
    chunks_added INTEGER DEFAULT 0,
    chunks_removed INTEGER DEFAULT 0,
    error_count INTEGER DEFAULT 0,
    error_json TEXT
);

CREATE TABLE sessions (
    session_id TEXT PRIMARY KEY,
    title TEXT,
    collection_id TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE TABLE messages (
    message_id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    role TEXT NOT NULL,
    content TEXT NOT NULL,
    retrieval_status TEXT NULL,
    sources_json TEXT NULL,
    created_at TEXT NOT NULL,
    FOREIGN KEY (session_id) REFERENCES sessions(session_id)
);
CREATE INDEX idx_messages_session ON messages(session_id);
)sql";

// The table-level unique key on (doc_id, chunk_index) cannot coexist with archived
// versions at the same position, and SQLite cannot drop a table constraint: rebuild.
constexpr std::string_view kChunksActiveUnique = R"sql(
CREATE TABLE chunks_v2 (
    chunk_id TEXT PRIMARY KEY,
    doc_id TEXT NOT NULL,
    chunk_index INTEGER NOT NULL,
    heading_path TEXT,
    chunk_text TEXT NOT NULL,
    token_count INTEGER NOT NULL,
    content_hash TEXT NOT NULL,
    start_char INTEGER,
    end_char INTEGER,
    index_status TEXT NOT NULL DEFAULT 'pending',
    index_error TEXT NULL,
    lifecycle TEXT NOT NULL DEFAULT 'active',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    FOREIGN KEY (doc_id) REFERENCES documents(doc_id)
);
INSERT INTO chunks_v2 (chunk_id, doc_id, chunk_index, heading_path, chunk_text, token_count,
                       content_hash, start_char, end_char, index_status, index_error,
                       lifecycle, created_at, updated_at)
SELECT chunk_id, doc_id, chunk_index, heading_path, chunk_text, token_count,
       content_hash, start_char, end_char, index_status, index_error,
       lifecycle, created_at, updated_at
FROM chunks;
DROP TABLE chunks;
ALTER TABLE chunks_v2 RENAME TO chunks;
CREATE INDEX idx_chunks_doc_id ON chunks(doc_id);
CREATE INDEX idx_chunks_status ON chunks(index_status);
CREATE INDEX idx_chunks_lifecycle ON chunks(lifecycle);
CREATE UNIQUE INDEX idx_chunks_active_pos ON chunks(doc_id, chunk_index) WHERE lifecycle = 'active';
)sql";

// SQLite adds a NOT NULL column only with a non-null default; documents already stored get '[]'.
constexpr std::string_view kDocumentTags = R"sql(
ALTER TABLE documents ADD COLUMN tags TEXT NOT NULL DEFAULT '[]';
)sql";

// Nullable and without a default, so chunks stored before this step have NULL here.
constexpr std::string_view kChunkEmbeddings = R"sql(
ALTER TABLE chunks ADD COLUMN embedding BLOB;
)sql";

// The column must exist before the index on it is made. Documents already stored get NULL as their
// reason.
constexpr std::string_view kDocumentExclusion = R"sql(
ALTER TABLE documents ADD COLUMN excluded_reason TEXT;
CREATE INDEX IF NOT EXISTS idx_documents_excluded ON documents(excluded_reason);
)sql";

// Steps run in array order, and applied ones are recognised by version, so a number must not be
// reused.
constexpr std::array<Migration, 5> kMigrations{{
    {1, "init", kInit},
    {2, "chunks active unique", kChunksActiveUnique},
    {3, "document tags", kDocumentTags},
    {4, "chunk embeddings", kChunkEmbeddings},
    {5, "document exclusion", kDocumentExclusion},
}};

}  // namespace

// The span refers to a constant with static storage, so it stays valid for the whole run.
std::span<const Migration> embedded_migrations() {
    return kMigrations;
}

}  // namespace lorvane::storage::migrations
