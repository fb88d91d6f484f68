/*
 * Reads and writes rows of the documents table. Each write comes in two forms: one runs a single
 * statement on a connection and timestamp given by the caller, the other takes the current time
 * and a connection from the store, then calls the first. The first form can therefore join a
 * caller's transaction and share its timestamp. Removing a document only changes its lifecycle
 * column, so a later restore or upsert can bring the row back. The reads take their own connection
 * and turn rows into structs.
 */
#include "storage/sqlite/documents.hpp"

#include <algorithm>

#include "storage/sqlite/encodings.hpp"
#include "storage/sqlite/query.hpp"
#include "storage/sqlite/timestamp.hpp"

namespace lorvane::storage {

void upsert_document(sqlite::Connection& connection, const DocumentFields& doc,
                     std::string_view now) {
    // Arguments bind by position: 16 placeholders fill 19 columns, because lifecycle, indexed_at
    // and deleted_at are literals in the statement. `now` is bound twice, for created_at and
    // updated_at, but on a conflict only updated_at takes it. A column missing from the SET list
    // keeps its stored value, so a known doc_id that arrives with another source_path keeps the
    // old path, and excluded_reason survives. The conflict clause covers doc_id alone; breaking
    // another unique constraint would still fail the statement.
    sqlite::execute(
        connection,
        "INSERT INTO documents (doc_id, source_path, source_uri, source_title, source_type, "
        "content_hash, file_size, file_mtime_ms, knowledge_stage, importance, expire_at, tags, "
        "lifecycle, embedding_model, index_version, indexed_at, deleted_at, created_at, "
        "updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'active', ?, ?, NULL, NULL, ?, ?) "
        "ON CONFLICT(doc_id) DO UPDATE SET "
        "source_uri = excluded.source_uri, source_title = excluded.source_title, "
        "source_type = excluded.source_type, content_hash = excluded.content_hash, "
        "file_size = excluded.file_size, file_mtime_ms = excluded.file_mtime_ms, "
        "knowledge_stage = excluded.knowledge_stage, importance = excluded.importance, "
        "expire_at = excluded.expire_at, tags = excluded.tags, "
        "embedding_model = excluded.embedding_model, index_version = excluded.index_version, "
        "lifecycle = 'active', deleted_at = NULL, updated_at = excluded.updated_at",
        doc.doc_id, doc.source_path, doc.source_uri, doc.source_title, word(doc.source_type),
        doc.content_hash, doc.file_size, doc.file_mtime_ms, word(doc.knowledge_stage),
        doc.importance, doc.expire_at, tags_to_json(doc.tags), doc.embedding_model,
        doc.index_version, now, now);
}

void upsert_document(const SqliteStore& store, const DocumentFields& doc) {
    // Taken before the connection, so the stamp marks the call and not the end of a wait for the
    // store.
    const std::string now = now_rfc3339();
    auto connection = store.acquire();
    upsert_document(*connection, doc, now);
}

std::optional<DocumentRow> find_document_by_path(const SqliteStore& store, std::string_view path) {
    auto connection = store.acquire();
    // The path is compared as given, with no change of separators or case here, so callers must
    // pass it as it was stored.
    return sqlite::query_optional(*connection, "SELECT * FROM documents WHERE source_path = ?",
                                  read_document_row, path);
}

std::vector<DocumentState> list_document_states(const SqliteStore& store) {
    auto connection = store.acquire();
    std::vector<DocumentState> states = sqlite::query_all(
        *connection,
        "SELECT source_path, lifecycle, file_size, file_mtime_ms, content_hash, "
        "embedding_model, index_version, excluded_reason FROM documents",
        [](const sqlite::Row& row) {
            // The braces fill DocumentState by position. Several neighbouring fields are strings
            // or integers alike, so a swapped pair would still compile; keep this order equal to
            // the struct's.
            return DocumentState{
                row.text("source_path"),
                domain::decode_enum_column<domain::Lifecycle>(row.text("lifecycle")),
                row.integer("file_size"),
                row.integer("file_mtime_ms"),
                row.text("content_hash"),
                row.text("embedding_model"),
                row.text("index_version"),
                row.optional_text("excluded_reason")};
        });
    // Sorted here, not by SQL, so that the order is std::string's whatever the collation.
    std::sort(states.begin(), states.end(), [](const DocumentState& a, const DocumentState& b) {
        // Bytes compare as unsigned values, so "Z.md" (0x5A) comes before "a.md" (0x61), and names
        // that start with a non-ASCII character come after both.
        return a.source_path < b.source_path;
    });
    return states;
}

std::vector<DocumentPath> list_active_documents(const SqliteStore& store) {
    auto connection = store.acquire();
    // Here SQL does the ordering, under the column's collation, so do not assume that this list
    // lines up with list_document_states.
    return sqlite::query_all(*connection,
                             "SELECT doc_id, source_path FROM documents WHERE lifecycle = 'active' "
                             "ORDER BY source_path",
                             [](const sqlite::Row& row) {
                                 return DocumentPath{row.text("doc_id"), row.text("source_path")};
                             });
}

// exclude_note takes this overload or the matching forget_document as a function pointer, so the
// two signatures must stay alike. excluded_reason and deleted_at keep their values, and an id
// without a row updates nothing.
void archive_document(sqlite::Connection& connection, std::string_view doc_id,
                      std::string_view now) {
    sqlite::execute(connection,
                    "UPDATE documents SET lifecycle = 'archived', updated_at = ? WHERE doc_id = ?",
                    now, doc_id);
}

void archive_document(const SqliteStore& store, std::string_view doc_id) {
    const std::string now = now_rfc3339();
    auto connection = store.acquire();
    archive_document(*connection, doc_id, now);
}

// Clearing excluded_reason also lets write_note store the document again, since it skips excluded
// ones. Chunks are not touched here; restore_note revives them in the same transaction.
void restore_document(sqlite::Connection& connection, std::string_view doc_id,
                      std::string_view now) {
    sqlite::execute(connection,
                    "UPDATE documents SET lifecycle = 'active', excluded_reason = NULL, "
                    "deleted_at = NULL, updated_at = ? WHERE doc_id = ?",
                    now, doc_id);
}

void restore_document(const SqliteStore& store, std::string_view doc_id) {
    const std::string now = now_rfc3339();
    auto connection = store.acquire();
    restore_document(*connection, doc_id, now);
}

void forget_document(sqlite::Connection& connection, std::string_view doc_id,
                     std::string_view now) {
    // `now` is bound to both columns, so deleted_at equals updated_at after this call. Forgetting
    // the document again moves deleted_at to the later time.
    sqlite::execute(connection,
                    "UPDATE documents SET lifecycle = 'deleted', deleted_at = ?, updated_at = ? "
                    "WHERE doc_id = ?",
                    now, now, doc_id);
}

void forget_document(const SqliteStore& store, std::string_view doc_id) {
    const std::string now = now_rfc3339();
    auto connection = store.acquire();
    forget_document(*connection, doc_id, now);
}

void set_document_excluded_reason(sqlite::Connection& connection, std::string_view doc_id,
                                  std::optional<std::string_view> reason, std::string_view now) {
    // The lifecycle stays as it is; exclude_note pairs this with the archive or forget statement
    // in one transaction. write_note tests for NULL, so even an empty string would count as an
    // exclusion.
    sqlite::execute(connection,
                    "UPDATE documents SET excluded_reason = ?, updated_at = ? WHERE doc_id = ?",
                    reason, now, doc_id);
}

void set_document_excluded_reason(const SqliteStore& store, std::string_view doc_id,
                                  std::optional<std::string_view> reason) {
    const std::string now = now_rfc3339();
    auto connection = store.acquire();
    set_document_excluded_reason(*connection, doc_id, reason, now);
}

}  // namespace lorvane::storage
