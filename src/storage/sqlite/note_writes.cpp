#include "storage/sqlite/note_writes.hpp"

#include "storage/sqlite/query.hpp"
#include "storage/sqlite/timestamp.hpp"

namespace lorvane::storage {

namespace {

std::optional<std::uint64_t> write_note(sqlite::Connection& connection, const DocumentFields& doc,
                                        std::span<const ChunkFields> chunks, bool archive_old) {
    const std::string now = now_rfc3339();
    // The caller decided from what it read before this transaction; another writer may
    // have stored the same version, or the user excluded the note, since.
    const bool keep_stored =
        sqlite::query_count(connection,
                            "SELECT COUNT(*) FROM documents WHERE doc_id = ? AND ("
                            "excluded_reason IS NOT NULL OR (lifecycle = 'active' AND "
                            "content_hash = ? AND embedding_model = ? AND index_version = ?))",
                            doc.doc_id, doc.content_hash, doc.embedding_model,
                            doc.index_version) > 0;
    if (keep_stored) {
        return std::nullopt;
    }
    upsert_document(connection, doc, now);
    return replace_document_chunks(connection, doc.doc_id, chunks, archive_old, now);
}

std::uint64_t archive_note_rows(sqlite::Connection& connection, std::string_view doc_id) {
    const std::string now = now_rfc3339();
    const std::uint64_t archived = archive_document_chunks(connection, doc_id, now);
    archive_document(connection, doc_id, now);
    return archived;
}

// Runs `write` for each of `count` notes in one transaction: a failure undoes them all,
// so a note is always stored whole or as it was. No savepoint per note: SQLite keeps a
// savepoint's page copies in a temporary file once they pass 64 KiB, and a batch would
// then copy every page it touches.
template <class Write>
void write_each_note(const SqliteStore& store, std::size_t count, Write write) {
    if (count == 0) {
        return;
    }
    auto connection = store.acquire();
    sqlite::Transaction transaction(*connection);
    for (std::size_t i = 0; i < count; ++i) {
        write(*connection, i);
    }
    transaction.commit();
}

}  // namespace

std::optional<std::uint64_t> write_document_with_chunks(const SqliteStore& store,
                                                        const DocumentFields& doc,
                                                        std::span<const ChunkFields> chunks,
                                                        bool archive_old) {
    std::optional<std::uint64_t> old_rows;
    write_each_note(store, 1, [&](sqlite::Connection& connection, std::size_t) {
        old_rows = write_note(connection, doc, chunks, archive_old);
    });
    return old_rows;
}

std::vector<std::optional<std::uint64_t>> write_documents_with_chunks(
    const SqliteStore& store, std::span<const NoteWrite> notes) {
    std::vector<std::optional<std::uint64_t>> old_rows;
    old_rows.reserve(notes.size());
    write_each_note(store, notes.size(), [&](sqlite::Connection& connection, std::size_t i) {
        old_rows.push_back(
            write_note(connection, notes[i].document, notes[i].chunks, notes[i].archive_old));
    });
    return old_rows;
}

std::uint64_t archive_documents_with_chunks(const SqliteStore& store,
                                            std::span<const std::string> doc_ids) {
    std::uint64_t archived = 0;
    write_each_note(store, doc_ids.size(), [&](sqlite::Connection& connection, std::size_t i) {
        archived += archive_note_rows(connection, doc_ids[i]);
    });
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
