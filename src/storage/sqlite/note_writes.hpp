#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/sqlite/chunks.hpp"
#include "storage/sqlite/documents.hpp"
#include "storage/sqlite/store.hpp"

// The writes of one note, each set in one transaction, so that a failure or a killed
// process never leaves a document row that looks current while its chunks are not.
namespace lorvane::storage {

// One note's rows as ingestion writes them.
struct NoteWrite {
    DocumentFields document;
    std::vector<ChunkFields> chunks;
    bool archive_old = true;  // archive the old active chunks, else delete them
};

// Upserts the document, archives (archive_old) or deletes its active chunks, and inserts
// `chunks`, all with one timestamp. Returns how many old rows were archived or deleted;
// none, writing nothing, when the store already holds this version of the document
// (active, same content hash, model and index version) or the user has excluded it:
// another writer got there after the caller looked.
std::optional<std::uint64_t> write_document_with_chunks(const SqliteStore& store,
                                                        const DocumentFields& doc,
                                                        std::span<const ChunkFields> chunks,
                                                        bool archive_old);

// The same for many notes in one transaction, each note with its own timestamp, so that a
// run writes the pages all notes share (index leaves, the tables' last pages) once per
// batch rather than once per note. The result per note, in order. Any failure stores
// nothing of the batch.
std::vector<std::optional<std::uint64_t>> write_documents_with_chunks(
    const SqliteStore& store, std::span<const NoteWrite> notes);

// Archives each document's active chunks and then the document, in one transaction, each
// document with its own timestamp; the chunks archived in all. Any failure archives
// nothing.
std::uint64_t archive_documents_with_chunks(const SqliteStore& store,
                                            std::span<const std::string> doc_ids);

// The user's own moves of a note, as the agent tools make them; the note's file is never
// touched. Each is one transaction with one timestamp, so a failure leaves the rows as they
// were. An id without a row changes nothing.
//
// Archived and excluded as 'archived'; its chunks stay as they are.
void archive_note(const SqliteStore& store, std::string_view doc_id);
// Deleted (deleted_at now) and excluded as 'forgotten'; its chunks stay as they are.
void forget_note(const SqliteStore& store, std::string_view doc_id);
// Active, exclusion and deleted_at cleared, and, when it has no active chunk, every archived
// chunk active again. Storage error when two archived versions share a position.
void restore_note(const SqliteStore& store, std::string_view doc_id);

// The user's exclusion of the document ("archived" or "forgotten"); none when it has none
// or does not exist.
std::optional<std::string> document_excluded_reason(const SqliteStore& store,
                                                    std::string_view doc_id);

}  // namespace lorvane::storage
