#include "storage/sqlite/note_writes.hpp"

#include "storage/sqlite/query.hpp"
#include "storage/sqlite/timestamp.hpp"

namespace lorvane::storage {

std::optional<std::uint64_t> write_document_with_chunks(const SqliteStore& store,
                                                        const DocumentFields& doc,
                                                        std::span<const ChunkFields> chunks,
                                                        bool archive_old) {
    const std::string now = now_rfc3339();
    auto connection = store.acquire();
    sqlite::Transaction transaction(*connection);
    // The caller decided from what it read before this transaction; a run at the same time
    // may have written the same version since.
    const bool already_stored =
        sqlite::query_count(*connection,
                            "SELECT COUNT(*) FROM documents WHERE doc_id = ? AND lifecycle = "
                            "'active' AND content_hash = ? AND embedding_model = ? AND "
                            "index_version = ?",
                            doc.doc_id, doc.content_hash, doc.embedding_model,
                            doc.index_version) > 0;
    if (already_stored) {
        return std::nullopt;
    }
    upsert_document(*connection, doc, now);
    const std::uint64_t old_rows =
        replace_document_chunks(*connection, doc.doc_id, chunks, archive_old, now);
    transaction.commit();
    return old_rows;
}

std::uint64_t archive_document_with_chunks(const SqliteStore& store, std::string_view doc_id) {
    const std::string now = now_rfc3339();
    auto connection = store.acquire();
    sqlite::Transaction transaction(*connection);
    const std::uint64_t archived = archive_document_chunks(*connection, doc_id, now);
    archive_document(*connection, doc_id, now);
    transaction.commit();
    return archived;
}

namespace {

// The document's lifecycle move and the user's exclusion that goes with it, together.
void exclude_note(const SqliteStore& store, std::string_view doc_id,
                  void (*move)(sqlite::Connection&, std::string_view, std::string_view),
                  std::string_view reason) {
    const std::string now = now_rfc3339();
    auto connection = store.acquire();
    sqlite::Transaction transaction(*connection);
    move(*connection, doc_id, now);
    set_document_excluded_reason(*connection, doc_id, reason, now);
    transaction.commit();
}

}  // namespace

void archive_note(const SqliteStore& store, std::string_view doc_id) {
    exclude_note(store, doc_id, archive_document, "archived");
}

void forget_note(const SqliteStore& store, std::string_view doc_id) {
    exclude_note(store, doc_id, forget_document, "forgotten");
}

void restore_note(const SqliteStore& store, std::string_view doc_id) {
    const std::string now = now_rfc3339();
    auto connection = store.acquire();
    sqlite::Transaction transaction(*connection);
    restore_document(*connection, doc_id, now);
    revive_archived_chunks(*connection, doc_id, now);
    transaction.commit();
}

std::optional<std::string> document_excluded_reason(const SqliteStore& store,
                                                    std::string_view doc_id) {
    auto connection = store.acquire();
    const auto reason = sqlite::query_optional(
        *connection, "SELECT excluded_reason FROM documents WHERE doc_id = ?",
        [](const sqlite::Row& row) { return row.optional_text("excluded_reason"); }, doc_id);
    return reason ? *reason : std::nullopt;
}

}  // namespace lorvane::storage
