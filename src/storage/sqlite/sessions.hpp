#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/sqlite/connection.hpp"
#include "storage/sqlite/store.hpp"

namespace lorvane::storage {

// A `sessions` row with the number of its messages at the time of the query.
struct SessionRow {
    std::string session_id;
    std::optional<std::string> title;
    std::string collection_id;
    std::string created_at;
    std::string updated_at;
    std::int64_t message_count = 0;
};

// One message to store; `insert_message` takes its time.
struct ChatMessage {
    std::string message_id;
    std::string session_id;
    std::string role;
    std::string content;
    std::optional<std::string> retrieval_status;
    std::optional<std::string> sources_json;
};

struct MessageRow {
    std::string message_id;
    std::string role;
    std::string content;
    std::optional<std::string> retrieval_status;
    std::optional<std::string> sources_json;
    std::string created_at;
};

SessionRow read_session_row(const sqlite::Row& row);
MessageRow read_message_row(const sqlite::Row& row);

// A new session, created and updated now. A duplicate id is a Storage error.
void create_session(const SqliteStore& store, std::string_view session_id,
                    std::optional<std::string_view> title, std::string_view collection_id);

// The most recently active sessions first, at most `limit`.
std::vector<SessionRow> list_sessions(const SqliteStore& store, std::int64_t limit);

std::optional<SessionRow> get_session(const SqliteStore& store, std::string_view session_id);

// Deletes the session's messages, then the session (two statements, no transaction).
// Returns the number of sessions deleted, 0 or 1; the messages go either way.
std::uint64_t delete_session(const SqliteStore& store, std::string_view session_id);

// Stores the message now and moves the session's updated_at to the same time. A session
// id without a row fails on the foreign key and touches nothing.
void insert_message(const SqliteStore& store, const ChatMessage& message);

// The session's messages, oldest first, at most `limit`.
std::vector<MessageRow> list_messages(const SqliteStore& store, std::string_view session_id,
                                      std::int64_t limit);

}  // namespace lorvane::storage
