/*
 * Stores chat sessions and their messages and reads them back. Each operation leases one
 * connection from the store for its whole duration and runs its SQL through the query helpers,
 * with values bound as parameters. A session's message count is not stored but computed by the
 * queries that read sessions. Its `updated_at` moves with each inserted message, and that drives
 * the order of the session list.
 */
#include "storage/sqlite/sessions.hpp"

#include "storage/sqlite/query.hpp"
#include "storage/sqlite/timestamp.hpp"

namespace lorvane::storage {

// `message_count` is an alias computed by the queries below, not a column of `sessions`, so a
// plain SELECT from that table is not enough for this reader.
SessionRow read_session_row(const sqlite::Row& row) {
    SessionRow session;
    session.session_id = row.text("session_id");
    session.title = row.optional_text("title");
    session.collection_id = row.text("collection_id");
    session.created_at = row.text("created_at");
    session.updated_at = row.text("updated_at");
    session.message_count = row.integer("message_count");
    return session;
}

MessageRow read_message_row(const sqlite::Row& row) {
    MessageRow message;
    message.message_id = row.text("message_id");
    message.role = row.text("role");
    message.content = row.text("content");
    message.retrieval_status = row.optional_text("retrieval_status");
    message.sources_json = row.optional_text("sources_json");
    message.created_at = row.text("created_at");
    return message;
}

void create_session(const SqliteStore& store, std::string_view session_id,
                    std::optional<std::string_view> title, std::string_view collection_id) {
    // Bound to both time columns, so a new session starts with equal values. It is read before the
    // lease, so time spent waiting for a connection is not included.
    const std::string now = now_rfc3339();
    auto connection = store.acquire();
    sqlite::execute(*connection,
                    "INSERT INTO sessions (session_id, title, collection_id, created_at, "
                    "updated_at) VALUES (?, ?, ?, ?, ?)",
                    session_id, title, collection_id, now, now);
}

// The subquery counts per session, so one without messages is still listed, with 0. Sorting
// follows the stored text of `updated_at`, which matches time order only while the timestamps
// share one format. SQLite treats a negative limit as no limit.
std::vector<SessionRow> list_sessions(const SqliteStore& store, std::int64_t limit) {
    auto connection = store.acquire();
    return sqlite::query_all(*connection,
                             "SELECT s.*, (SELECT COUNT(*) FROM messages m "
                             "WHERE m.session_id = s.session_id) AS message_count "
                             "FROM sessions s ORDER BY s.updated_at DESC LIMIT ?",
                             read_session_row, limit);
}

std::optional<SessionRow> get_session(const SqliteStore& store, std::string_view session_id) {
    auto connection = store.acquire();
    return sqlite::query_optional(*connection,
                                  "SELECT s.*, (SELECT COUNT(*) FROM messages m "
                                  "WHERE m.session_id = s.session_id) AS message_count "
                                  "FROM sessions s WHERE s.session_id = ?",
                                  read_session_row, session_id);
}

std::uint64_t delete_session(const SqliteStore& store, std::string_view session_id) {
    auto connection = store.acquire();
    // Messages first: with foreign keys enforced the session cannot go while they refer to it.
    sqlite::execute(*connection, "DELETE FROM messages WHERE session_id = ?", session_id);
    // Only this statement's count is returned: deleting a session with five messages gives 1, not
    // 6, and an unknown id gives 0.
    return sqlite::execute(*connection, "DELETE FROM sessions WHERE session_id = ?", session_id);
}

void insert_message(const SqliteStore& store, const ChatMessage& message) {
    const std::string now = now_rfc3339();
    auto connection = store.acquire();
    // The insert runs first, so an unknown session throws here and the update below is never
    // reached. Each statement commits by itself, so a failure of the update leaves the message
    // stored.
    sqlite::execute(*connection,
                    "INSERT INTO messages (message_id, session_id, role, content, "
                    "retrieval_status, sources_json, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                    message.message_id, message.session_id, message.role, message.content,
                    message.retrieval_status, message.sources_json, now);
    sqlite::execute(*connection, "UPDATE sessions SET updated_at = ? WHERE session_id = ?", now,
                    message.session_id);
}

// The limit keeps the oldest messages: with 50 stored and a limit of 20, the first 20 come back,
// not the latest. Messages with equal `created_at` have no defined order among themselves.
std::vector<MessageRow> list_messages(const SqliteStore& store, std::string_view session_id,
                                      std::int64_t limit) {
    auto connection = store.acquire();
    return sqlite::query_all(*connection,
                             "SELECT message_id, role, content, retrieval_status, sources_json, "
                             "created_at FROM messages WHERE session_id = ? ORDER BY created_at "
                             "LIMIT ?",
                             read_message_row, session_id, limit);
}

}  // namespace lorvane::storage
