/*
 * Reads and writes the rows of the chunks table, which hold a document's text pieces, their
 * embeddings and their indexing status. A write leaves a chunk pending; load_pending_chunks hands
 * pending chunks out in batches, and the marking functions then move them to indexed or error.
 * Independently of that status, a chunk is active or archived, and most queries look at active
 * ones only. Functions that take a SqliteStore acquire their own connection, while those that take
 * a Connection run inside whatever transaction the caller has open.
 */
#include "storage/sqlite/chunks.hpp"

#include <algorithm>
#include <string>

#include "storage/sqlite/encodings.hpp"
#include "storage/sqlite/query.hpp"
#include "storage/sqlite/timestamp.hpp"

namespace lorvane::storage {

namespace {

// The chunk's columns joined with those of its document; the document's lifecycle folds
// in the user's exclusion.
constexpr std::string_view kHitSelectColumns =
    "SELECT c.*, d.source_title, d.source_path, d.source_uri, d.source_type, "
    "d.knowledge_stage, d.importance, d.expire_at, d.tags, "
    "CASE d.excluded_reason WHEN 'archived' THEN 'archived' WHEN 'forgotten' THEN 'deleted' "
    "ELSE d.lifecycle END AS doc_lifecycle, d.file_mtime_ms AS doc_mtime_ms ";
// The inner join drops a chunk whose document row does not exist.
constexpr std::string_view kHitFrom = "FROM chunks c JOIN documents d ON d.doc_id = c.doc_id ";

// Inserts a chunk or, when its chunk_id exists, rewrites that row and makes it active and pending
// again, so changed text is indexed anew. The conflict branch keeps doc_id, chunk_index,
// content_hash, created_at and the embedding of the old row. Only a clash on chunk_id is handled
// this way; breaking another unique index still fails the statement.
constexpr std::string_view kInsertChunk =
    "INSERT INTO chunks (chunk_id, doc_id, chunk_index, heading_path, chunk_text, token_count, "
    "content_hash, start_char, end_char, index_status, index_error, lifecycle, created_at, "
    "updated_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 'pending', NULL, 'active', ?, ?) "
    "ON CONFLICT(chunk_id) DO UPDATE SET "
    "heading_path = excluded.heading_path, chunk_text = excluded.chunk_text, "
    "token_count = excluded.token_count, start_char = excluded.start_char, "
    "end_char = excluded.end_char, index_status = 'pending', index_error = NULL, "
    "lifecycle = 'active', updated_at = excluded.updated_at";

constexpr std::string_view kArchiveActiveChunks =
    "UPDATE chunks SET lifecycle = 'archived', updated_at = ? "
    "WHERE doc_id = ? AND lifecycle = 'active'";

// The values follow the placeholders of kInsertChunk one by one. The time is bound twice, for
// created_at and updated_at, and an existing row takes over only the second.
void bind_chunk(sqlite::Statement& statement, const ChunkFields& chunk, const std::string& now) {
    statement.bind_all(chunk.chunk_id, chunk.doc_id, chunk.chunk_index, chunk.heading_path,
                       chunk.chunk_text, chunk.token_count, chunk.content_hash, chunk.start_char,
                       chunk.end_char, now, now);
}

// The argument brings its own WHERE keyword and may go on with ORDER BY.
std::string hit_query(std::string_view where) {
    std::string sql(kHitSelectColumns);
    sql += kHitFrom;
    sql += where;
    return sql;
}

// Updates one row per id with `bind` in one transaction; the summed changes.
template <class Bind>
std::uint64_t update_each(const SqliteStore& store, std::string_view sql, std::size_t count,
                          Bind bind) {
    // With nothing to do, no connection is taken and no transaction opened.
    if (count == 0) {
        return 0;
    }
    auto connection = store.acquire();
    sqlite::Transaction transaction(*connection);
    sqlite::Statement statement = connection->prepare(sql);
    std::uint64_t changed = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
        // reset comes before the bind.
        statement.reset();
        bind(statement, i);
        changed += statement.run();
    }
    transaction.commit();
    return changed;
}

}  // namespace

// ---- writes ----

void insert_chunk(const SqliteStore& store, const ChunkFields& chunk) {
    const std::string now = now_rfc3339();
    auto connection = store.acquire();
    sqlite::Statement statement = connection->prepare(kInsertChunk);
    bind_chunk(statement, chunk, now);
    statement.run();
}

// Needs a transaction of the caller's, because the document has no active chunks between the first
// statement and the inserts. Each chunk is written under its own doc_id field, so all of them must
// belong to the given document. The result counts the rows taken out of the active state, not the
// ones written: when 5 rows are archived and 3 of their ids come back in `chunks`, it is 5, and 2
// rows stay archived. An empty `chunks` leaves the document without active chunks.
std::uint64_t replace_document_chunks(sqlite::Connection& connection, std::string_view doc_id,
                                      std::span<const ChunkFields> chunks, bool archive_old,
                                      std::string_view now) {
    const std::string now_text(now);
    // The old rows leave the active state first, so the partial unique index never sees
    // two active rows at one position.
    const std::uint64_t old_rows =
        archive_old ? sqlite::execute(connection, kArchiveActiveChunks, now, doc_id)
                    : sqlite::execute(
                          connection,
                          "DELETE FROM chunks WHERE doc_id = ? AND lifecycle = 'active'", doc_id);
    sqlite::StatementLease insert = connection.cached(kInsertChunk);
    for (const ChunkFields& chunk : chunks) {
        insert->reset();
        bind_chunk(*insert, chunk, now_text);
        insert->run();
    }
    return old_rows;
}

// The transaction makes the swap atomic: other connections see the old set of chunks or the new
// one, never the gap between them.
std::uint64_t replace_document_chunks(const SqliteStore& store, std::string_view doc_id,
                                      std::span<const ChunkFields> chunks, bool archive_old) {
    const std::string now = now_rfc3339();
    auto connection = store.acquire();
    sqlite::Transaction transaction(*connection);
    const std::uint64_t old_rows =
        replace_document_chunks(*connection, doc_id, chunks, archive_old, now);
    transaction.commit();
    return old_rows;
}

// Archived rows keep their text, embedding and index status, which lets revive_archived_chunks
// bring them back without indexing them again. A repeated call finds no active rows and returns 0.
std::uint64_t archive_document_chunks(sqlite::Connection& connection, std::string_view doc_id,
                                      std::string_view now) {
    return sqlite::execute(connection, kArchiveActiveChunks, now, doc_id);
}

// One UPDATE is atomic by itself, so no explicit transaction is opened here.
std::uint64_t archive_document_chunks(const SqliteStore& store, std::string_view doc_id) {
    const std::string now = now_rfc3339();
    auto connection = store.acquire();
    return archive_document_chunks(*connection, doc_id, now);
}

// Does nothing when the document has any active chunk, so old rows are not mixed into a newer set.
// The subquery uses no column of the outer row, so it is decided once for the whole statement and
// the first revived row does not block the others. The document id is bound twice, once for each
// query level.
void revive_archived_chunks(sqlite::Connection& connection, std::string_view doc_id,
                            std::string_view now) {
    sqlite::execute(connection,
                    "UPDATE chunks SET lifecycle = 'active', updated_at = ? "
                    "WHERE doc_id = ? AND lifecycle = 'archived' AND NOT EXISTS "
                    "(SELECT 1 FROM chunks c2 WHERE c2.doc_id = ? AND c2.lifecycle = 'active')",
                    now, doc_id, doc_id);
}

void revive_archived_chunks(const SqliteStore& store, std::string_view doc_id) {
    const std::string now = now_rfc3339();
    auto connection = store.acquire();
    revive_archived_chunks(*connection, doc_id, now);
}

// Pairs ids and embeddings by position and ignores the surplus of the longer list: 5 ids with 4
// embeddings update at most 4 rows. The index status stays as it is; mark_chunks_indexed changes
// that separately.
std::uint64_t store_chunk_embeddings(const SqliteStore& store,
                                     std::span<const std::string> chunk_ids,
                                     std::span<const std::vector<float>> embeddings) {
    if (chunk_ids.empty()) {
        return 0;
    }
    return update_each(store, "UPDATE chunks SET embedding = ? WHERE chunk_id = ?",
                       std::min(chunk_ids.size(), embeddings.size()),
                       [&](sqlite::Statement& statement, std::size_t i) {
                           const auto blob = embedding_to_blob(embeddings[i]);
                           statement.bind_all(std::span<const std::uint8_t>(blob), chunk_ids[i]);
                       });
}

// An id without a row adds nothing to the result, so a sum below the number of ids shows that some
// chunks are gone. The whole batch shares one timestamp.
std::uint64_t mark_chunks_indexed(const SqliteStore& store,
                                  std::span<const std::string> chunk_ids) {
    const std::string now = now_rfc3339();
    return update_each(store,
                       "UPDATE chunks SET index_status = 'indexed', index_error = NULL, "
                       "updated_at = ? WHERE chunk_id = ?",
                       chunk_ids.size(), [&](sqlite::Statement& statement, std::size_t i) {
                           statement.bind_all(now, chunk_ids[i]);
                       });
}

// A chunk in the error state is no longer returned by load_pending_chunks until
// reset_chunks_to_pending or a new write of the chunk makes it pending again.
void mark_chunk_error(const SqliteStore& store, std::string_view chunk_id, std::string_view error) {
    const std::string now = now_rfc3339();
    auto connection = store.acquire();
    sqlite::execute(*connection,
                    "UPDATE chunks SET index_status = 'error', index_error = ?, updated_at = ? "
                    "WHERE chunk_id = ?",
                    error, now, chunk_id);
}

// Touches every active chunk, including those already pending, so the result is the number of
// active chunks and not of status changes. Archived chunks keep their status.
std::uint64_t reset_chunks_to_pending(const SqliteStore& store) {
    const std::string now = now_rfc3339();
    auto connection = store.acquire();
    return sqlite::execute(*connection,
                           "UPDATE chunks SET index_status = 'pending', index_error = NULL, "
                           "updated_at = ? WHERE lifecycle = 'active'",
                           now);
}

// ---- reads ----

std::vector<ChunkHit> load_pending_chunks(const SqliteStore& store, std::int64_t batch_size,
                                          const ChunkPosition& after) {
    // The position index walks from `after` in the wanted order; left to itself the planner
    // takes the status or lifecycle index and sorts every pending row for each batch.
    static const std::string sql =
        std::string(kHitSelectColumns) +
        "FROM chunks c INDEXED BY idx_chunks_active_pos JOIN documents d ON d.doc_id = c.doc_id "
        "WHERE c.index_status = 'pending' AND c.lifecycle = 'active' AND d.lifecycle = 'active' "
        "AND d.excluded_reason IS NULL AND (c.doc_id, c.chunk_index) > (?, ?) "
        "ORDER BY c.doc_id, c.chunk_index LIMIT ?";
    // The caller passes the position of the last chunk it received: after ("a", 7) come the later
    // chunks of "a", then those of "b". Unlike an OFFSET, this skips nothing when earlier chunks
    // stop being pending between batches, and a chunk that stays pending does not come back in the
    // same walk. INDEXED BY makes the statement fail to prepare if that index does not exist.
    auto connection = store.acquire();
    return sqlite::query_all(*connection, sql, read_chunk_hit_row, after.doc_id, after.chunk_index,
                             batch_size);
}

// Rows come back in no promised order, an unknown id is left out and a repeated id yields one row,
// so callers must match results by id and not by position. There is no lifecycle filter: archived
// chunks and chunks of excluded documents are returned too, with doc_lifecycle telling the
// document's state.
std::vector<ChunkHit> load_chunk_hits_by_ids(const SqliteStore& store,
                                             std::span<const std::string> chunk_ids) {
    if (chunk_ids.empty()) {
        return {};
    }
    std::string sql = hit_query("WHERE c.chunk_id IN (");
    // One placeholder per id, "?, ?, ?" for three, keeps the ids out of the SQL text. Each counts
    // towards SQLite's limit on bound parameters.
    for (std::size_t i = 0; i < chunk_ids.size(); ++i) {
        sql += i == 0 ? "?" : ", ?";
    }
    sql += ")";
    auto connection = store.acquire();
    sqlite::Statement statement = connection->prepare(sql);
    for (std::size_t i = 0; i < chunk_ids.size(); ++i) {
        // SQLite numbers parameters from 1.
        statement.bind(static_cast<int>(i + 1), chunk_ids[i]);
    }
    return sqlite::read_rows(statement, read_chunk_hit_row);
}

// Like the lookup by ids, this finds a chunk whatever its lifecycle; the result is empty when no
// row matches.
std::optional<ChunkHit> load_chunk_hit(const SqliteStore& store, std::string_view chunk_id) {
    static const std::string sql = hit_query("WHERE c.chunk_id = ?");
    auto connection = store.acquire();
    return sqlite::query_optional(*connection, sql, read_chunk_hit_row, chunk_id);
}

std::vector<ChunkHit> load_doc_chunk_hits(const SqliteStore& store, std::string_view doc_id) {
    // Built on the first call and reused, as the text does not depend on the arguments.
    static const std::string sql = hit_query(
        "WHERE c.doc_id = ? AND c.lifecycle = 'active' AND d.lifecycle = 'active' "
        "AND d.excluded_reason IS NULL ORDER BY c.chunk_index");
    auto connection = store.acquire();
    return sqlite::query_all(*connection, sql, read_chunk_hit_row, doc_id);
}

// Returns the neighbours without the centre itself: centre 10 and radius 2 give positions 8, 9, 11
// and 12, as far as they exist. A range reaching below the first chunk just matches fewer rows.
std::vector<ChunkHit> load_adjacent_chunks(const SqliteStore& store, std::string_view doc_id,
                                           std::int64_t centre, std::int64_t radius) {
    static const std::string sql = hit_query(
        "WHERE c.doc_id = ? AND c.chunk_index BETWEEN ? AND ? AND c.chunk_index <> ? "
        "AND c.lifecycle = 'active' AND d.lifecycle = 'active' AND d.excluded_reason IS NULL "
        "ORDER BY c.chunk_index");
    auto connection = store.acquire();
    return sqlite::query_all(*connection, sql, read_chunk_hit_row, doc_id, centre - radius,
                             centre + radius, centre);
}

// Gives at most one chunk per matching document, its lowest active position, with the most
// recently modified files first. A document matches when its path or title contains any of the
// names, with case ignored for ASCII letters only, as SQLite's built-in lower() folds no others.
// The plain d.lifecycle is enough here because documents with an exclusion reason are filtered
// out.
std::vector<ChunkHit> find_first_chunks_by_name(const SqliteStore& store,
                                                std::span<const std::string> names,
                                                std::int64_t limit) {
    // Without names the parentheses of the condition would stay empty, which is not valid SQL.
    if (names.empty()) {
        return {};
    }
    // Documents first (CROSS JOIN keeps that order): the names are tested once per
    // document, and only a match's chunks are looked at, through the index of active
    // positions, instead of testing every active chunk with its own first-chunk lookup.
    std::string sql =
        "SELECT c.*, d.source_title, d.source_path, d.source_uri, d.source_type, "
        "d.knowledge_stage, d.importance, d.expire_at, d.tags, d.lifecycle AS doc_lifecycle, "
        "d.file_mtime_ms AS doc_mtime_ms FROM documents d CROSS JOIN chunks c "
        "WHERE c.doc_id = d.doc_id AND c.lifecycle = 'active' "
        "AND d.lifecycle = 'active' AND d.excluded_reason IS NULL "
        "AND c.chunk_index = (SELECT MIN(c2.chunk_index) FROM chunks c2 "
        "WHERE c2.doc_id = d.doc_id AND c2.lifecycle = 'active') AND (";
    // The OR terms sit inside the parentheses opened above, so a name match cannot bypass the
    // lifecycle conditions joined by AND.
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            sql += " OR ";
        }
        // instr, not LIKE: a LIKE pattern has a length limit that a long question passes.
        sql +=
            "instr(lower(d.source_path), lower(?)) > 0 OR "
            "instr(lower(d.source_title), lower(?)) > 0";
    }
    sql += ") ORDER BY d.file_mtime_ms DESC LIMIT ?";

    auto connection = store.acquire();
    sqlite::Statement statement = connection->prepare(sql);
    // Each name fills two placeholders, path and title, and the limit comes last: two names take
    // parameters 1 to 4 and the limit is 5.
    int index = 0;
    for (const std::string& name : names) {
        statement.bind(++index, name);
        statement.bind(++index, name);
    }
    statement.bind(++index, limit);
    return sqlite::read_rows(statement, read_chunk_hit_row);
}

std::int64_t count_active_chunks(const SqliteStore& store, std::string_view doc_id) {
    auto connection = store.acquire();
    return sqlite::query_count(
        *connection, "SELECT COUNT(*) FROM chunks WHERE doc_id = ? AND lifecycle = 'active'",
        doc_id);
}

// The document's own state is not looked at, so the pending count can exceed what
// load_pending_chunks returns when documents are archived or excluded.
std::int64_t count_chunks_by_status(const SqliteStore& store, domain::IndexStatus status) {
    auto connection = store.acquire();
    return sqlite::query_count(
        *connection, "SELECT COUNT(*) FROM chunks WHERE index_status = ? AND lifecycle = 'active'",
        word(status));
}

// Documents are counted whatever their lifecycle, chunks only while active.
IndexCounts count_index_stats(const SqliteStore& store) {
    auto connection = store.acquire();
    IndexCounts counts;
    counts.documents = sqlite::query_count(*connection, "SELECT COUNT(*) FROM documents");
    // One pass over the active chunks' entries of the lifecycle and status index, a group per
    // status in the index's order: no chunk row is read, and no expression runs per entry.
    sqlite::Statement statement = connection->prepare(
        "SELECT index_status, COUNT(*) AS n FROM chunks WHERE lifecycle = 'active' GROUP BY "
        "index_status");
    while (statement.step()) {
        const auto& row = statement.row();
        const std::int64_t n = row.integer("n");
        const std::string status = row.text("index_status");
        // Added before the status is examined, so a group with a status other than the three below
        // still counts towards the total.
        counts.chunks += n;
        if (status == word(domain::IndexStatus::Pending)) {
            counts.pending = n;
        } else if (status == word(domain::IndexStatus::Indexed)) {
            counts.indexed = n;
        } else if (status == word(domain::IndexStatus::Error)) {
            counts.error = n;
        }
    }
    return counts;
}

}  // namespace lorvane::storage
