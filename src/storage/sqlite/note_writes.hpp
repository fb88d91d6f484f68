#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "storage/sqlite/chunks.hpp"
#include "storage/sqlite/documents.hpp"
#include "storage/sqlite/store.hpp"

// The writes of one note, each set in one transaction, so that a failure or a killed
// process never leaves a document row that looks current while its chunks are not.
namespace lorvane::storage {

// Upserts the document, archives (archive_old) or deletes its active chunks, and inserts
// `chunks`, all with one timestamp. Returns how many old rows were archived or deleted;
// none, writing nothing, when the store already holds this version of the document
// (active, same content hash, model and index version): another run wrote it meanwhile.
std::optional<std::uint64_t> write_document_with_chunks(const SqliteStore& store,
                                                        const DocumentFields& doc,
                                                        std::span<const ChunkFields> chunks,
                                                        bool archive_old);

// Archives the document's active chunks and then the document. Returns the chunks archived.
std::uint64_t archive_document_with_chunks(const SqliteStore& store, std::string_view doc_id);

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
