/*
 * Opens SQLite connections and steps prepared statements for the index, turning failed calls into
 * SqliteFailure. A Statement borrows the handle of its Connection, so it must be destroyed first:
 * sqlite3_close refuses while a statement is not finalized. Values are bound, then rows are read
 * through next, and reaching the end or an error resets the statement.
 */
#include "storage/bm25/sqlite_handle.hpp"

#include "storage/bm25/fts5_ext.hpp"

namespace lorvane::bm25 {

Connection::Connection(const std::filesystem::path& file) {
    const int rc = sqlite3_open_v2(
        file.c_str(), &db_,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
        nullptr);
    // SQLite usually hands back a handle even when opening fails. The destructor does not run
    // after a throwing constructor, so the handle is closed here, once its message is copied.
    if (rc != SQLITE_OK) {
        std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close(db_);
        db_ = nullptr;
        throw SqliteFailure(message);
    }
    sqlite3_busy_timeout(db_, 5000);
    if (std::string error = register_bm25_extensions(db_); !error.empty()) {
        sqlite3_close(db_);
        db_ = nullptr;
        throw SqliteFailure(error);
    }
}

Connection::~Connection() {
    if (db_ != nullptr) {
        sqlite3_close(db_);
    }
}

void Connection::exec(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        std::string message = error != nullptr ? error : sqlite3_errmsg(db_);
        sqlite3_free(error);
        throw SqliteFailure(message);
    }
}

void Connection::close() {
    if (db_ == nullptr) {
        return;
    }
    const int rc = sqlite3_close(db_);
    // On failure db_ stays set, so the handle can still give its message.
    if (rc != SQLITE_OK) {
        throw SqliteFailure(sqlite3_errmsg(db_));
    }
    db_ = nullptr;
}

Statement::Statement(const Connection& connection, const char* sql) : db_(connection.get()) {
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr) != SQLITE_OK) {
        throw SqliteFailure(sqlite3_errmsg(db_));
    }
}

Statement::~Statement() {
    sqlite3_finalize(stmt_);
}

Statement& Statement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the view may end after this call.
    if (sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT) != SQLITE_OK) {
        throw SqliteFailure(sqlite3_errmsg(db_));
    }
    return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) {
        throw SqliteFailure(sqlite3_errmsg(db_));
    }
    return *this;
}

Statement& Statement::bind(int index, double value) {
    if (sqlite3_bind_double(stmt_, index, value) != SQLITE_OK) {
        throw SqliteFailure(sqlite3_errmsg(db_));
    }
    return *this;
}

bool Statement::next() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) {
        return true;
    }
    if (rc == SQLITE_DONE) {
        reset();
        return false;
    }
    // Copied first, since later calls on the connection may overwrite the text.
    std::string message = sqlite3_errmsg(db_);
    reset();
    throw SqliteFailure(message);
}

void Statement::run() {
    while (next()) {
    }
}

// Clears the bindings too, so a reused statement must bind its parameters again; an unbound one
// reads as NULL.
void Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

std::string_view Statement::text(int column) const {
    // The text call comes first because it may convert the value, and the byte count must be that
    // of the result. The view lasts only until the next step or reset.
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return {data != nullptr ? data : "",
            static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
}

}  // namespace lorvane::bm25
