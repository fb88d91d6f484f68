#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/enums.hpp"
#include "storage/sqlite/rows.hpp"
#include "storage/sqlite/store.hpp"

namespace lorvane::storage {

struct DocumentPath {
    std::string doc_id;
    std::string source_path;
};

// What an ingest run's change test needs of a stored document.
struct DocumentState {
    std::string source_path;
    domain::Lifecycle lifecycle = domain::Lifecycle::Active;
    std::int64_t file_size = 0;
    std::int64_t file_mtime_ms = 0;
    std::string content_hash;
    std::string embedding_model;
    std::string index_version;
    std::optional<std::string> excluded_reason;
};

// Inserts the document, or rewrites a stored one with the new values and makes it active
// again (deleted_at cleared); its path, created_at, indexed_at and the user's exclusion
// stay.
void upsert_document(const SqliteStore& store, const DocumentFields& doc);

// The document at exactly that vault-relative path, whatever its lifecycle.
std::optional<DocumentRow> find_document_by_path(const SqliteStore& store, std::string_view path);

// Every document, whatever its lifecycle, sorted by the bytes of its path, in one read.
std::vector<DocumentState> list_document_states(const SqliteStore& store);

// Every active document (excluded ones too), ordered by path.
std::vector<DocumentPath> list_active_documents(const SqliteStore& store);

void archive_document(const SqliteStore& store, std::string_view doc_id);
// Active again, exclusion and deleted_at cleared.
void restore_document(const SqliteStore& store, std::string_view doc_id);
// Lifecycle deleted with deleted_at now; the row stays.
void forget_document(const SqliteStore& store, std::string_view doc_id);
// "archived", "forgotten", or none to clear the exclusion.
void set_document_excluded_reason(const SqliteStore& store, std::string_view doc_id,
                                  std::optional<std::string_view> reason);

// The same statements on a caller's connection, with the caller's timestamp, for writes
// that must land in one transaction with others.
void upsert_document(sqlite::Connection& connection, const DocumentFields& doc,
                     std::string_view now);
void archive_document(sqlite::Connection& connection, std::string_view doc_id,
                      std::string_view now);
void restore_document(sqlite::Connection& connection, std::string_view doc_id,
                      std::string_view now);
void forget_document(sqlite::Connection& connection, std::string_view doc_id, std::string_view now);
void set_document_excluded_reason(sqlite::Connection& connection, std::string_view doc_id,
                                  std::optional<std::string_view> reason, std::string_view now);

}  // namespace lorvane::storage
