/*
 * Wraps SQLite's C handles in owning C++ objects and turns a failing call into a thrown storage
 * error. A Connection opens the database and hands out Statements, either freshly prepared or lent
 * from its cache; a Statement is bound, stepped, and read through a Row that looks columns up by
 * name. Row and StatementLease only point into their Statement or cache entry, so the owner must
 * outlive them. Driver failures pass through shared helpers that take the message before any
 * cleanup call can replace it. Transaction brackets work on one Connection and rolls back what was
 * not committed.
 */
#include "storage/sqlite/connection.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <cstring>
#include <utility>

#include "domain/error.hpp"

namespace lorvane::storage::sqlite {

namespace {

const char* storage_class_name(int type) {
    switch (type) {
        case SQLITE_INTEGER:
            return "INTEGER";
        case SQLITE_FLOAT:
            return "REAL";
        case SQLITE_TEXT:
            return "TEXT";
        case SQLITE_BLOB:
            return "BLOB";
        default:
            return "NULL";
    }
}

// Another connection or process holds a lock this call needs; extended codes included.
bool lock_conflict_code(int rc) {
    // The low byte of an extended code is its primary code: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
    // 0xff is 5, SQLITE_BUSY.
    const int primary = rc & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// Used where a lock can be the cause (open, prepare, step, exec), so a caller can tell a conflict
// worth retrying from other storage errors. Bind failures and type mismatches are thrown without
// going through here.
domain::AppError driver_failure(int rc, std::string message) {
    return domain::AppError::storage(std::move(message)).with_lock_conflict(lock_conflict_code(rc));
}

domain::AppError mismatch(std::string_view column, int found, const char* wanted) {
    return domain::AppError::storage(fmt::format("column \"{}\" holds {} where {} was expected",
                                                 column, storage_class_name(found), wanted));
}

// What the system said of a failed read or write, with the database it was for: SQLite's
// own text ("disk I/O error") names neither.
std::string system_cause(sqlite3* db, int rc) {
    const int primary = rc & 0xff;
    const int system = sqlite3_system_errno(db);
    // The system error number says something only about I/O and disk-full failures; for other
    // codes it could be left over from an earlier call.
    if ((primary != SQLITE_IOERR && primary != SQLITE_FULL) || system == 0) {
        return "";
    }
    // In-memory and temporary databases have no file name, so the text then carries the system's
    // reason alone.
    const char* file = sqlite3_db_filename(db, "main");
    if (file == nullptr || *file == '\0') {
        return fmt::format(": {}", std::strerror(system));
    }
    return fmt::format(" on {}: {}", file, std::strerror(system));
}

}  // namespace

std::string last_error(sqlite3* db) {
    // sqlite3_open_v2 leaves a null handle when it cannot allocate one, and there is then no
    // connection to ask.
    if (db == nullptr) {
        return "out of memory";
    }
    return sqlite3_errmsg(db) + system_cause(db, sqlite3_extended_errcode(db));
}

// ---- Row ----

int Row::find(std::string_view column) const {
    auto it = columns_->find(column);
    return it == columns_->end() ? -1 : it->second;
}

int Row::require(std::string_view column) const {
    int index = find(column);
    if (index < 0) {
        throw domain::AppError::storage(
            fmt::format("no column named \"{}\" in the result", column));
    }
    return index;
}

std::string Row::text(std::string_view column) const {
    auto value = optional_text(column);
    if (!value) {
        throw domain::AppError::storage(fmt::format("column \"{}\" is NULL", column));
    }
    return std::move(*value);
}

std::optional<std::string> Row::optional_text(std::string_view column) const {
    int index = require(column);
    // The type is read before the value because sqlite3_column_text may convert the value, after
    // which the reported type is undefined.
    int type = sqlite3_column_type(stmt_, index);
    if (type == SQLITE_NULL) {
        return std::nullopt;
    }
    if (type != SQLITE_TEXT) {
        throw mismatch(column, type, "TEXT");
    }
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    // The length comes from SQLite and not from a terminator, so text with embedded zero bytes is
    // kept whole. It is asked for after the text call, which settles the encoding being counted.
    return std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
}

std::int64_t Row::integer(std::string_view column) const {
    auto value = optional_integer(column);
    if (!value) {
        throw domain::AppError::storage(fmt::format("column \"{}\" is NULL", column));
    }
    return *value;
}

std::optional<std::int64_t> Row::optional_integer(std::string_view column) const {
    int index = require(column);
    int type = sqlite3_column_type(stmt_, index);
    if (type == SQLITE_NULL) {
        return std::nullopt;
    }
    if (type != SQLITE_INTEGER) {
        throw mismatch(column, type, "INTEGER");
    }
    return sqlite3_column_int64(stmt_, index);
}

double Row::real(std::string_view column) const {
    int index = require(column);
    int type = sqlite3_column_type(stmt_, index);
    // An INTEGER value fails here, even one such as 0 that would convert exactly; real_at accepts
    // both classes.
    if (type != SQLITE_FLOAT) {
        throw mismatch(column, type, "REAL");
    }
    return sqlite3_column_double(stmt_, index);
}

std::int64_t Row::integer_at(int index) const {
    if (index < 0 || index >= sqlite3_column_count(stmt_)) {
        throw domain::AppError::storage(
            fmt::format("no column at position {} in the result", index));
    }
    int type = sqlite3_column_type(stmt_, index);
    if (type != SQLITE_INTEGER) {
        throw mismatch(sqlite3_column_name(stmt_, index), type, "INTEGER");
    }
    return sqlite3_column_int64(stmt_, index);
}

double Row::real_at(int index) const {
    if (index < 0 || index >= sqlite3_column_count(stmt_)) {
        throw domain::AppError::storage(
            fmt::format("no column at position {} in the result", index));
    }
    int type = sqlite3_column_type(stmt_, index);
    if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) {
        throw mismatch(sqlite3_column_name(stmt_, index), type, "REAL");
    }
    return sqlite3_column_double(stmt_, index);
}

// The view points into memory SQLite owns for the current row. It ends with the next step, reset
// or finalize, so a caller that needs the text longer must copy it.
std::optional<std::string_view> Row::text_if_readable(std::string_view column) const {
    int index = find(column);
    if (index < 0 || sqlite3_column_type(stmt_, index) != SQLITE_TEXT) {
        return std::nullopt;
    }
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    return std::string_view(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
}

std::optional<std::span<const std::uint8_t>> Row::blob_if_readable(std::string_view column) const {
    int index = find(column);
    if (index < 0 || sqlite3_column_type(stmt_, index) != SQLITE_BLOB) {
        return std::nullopt;
    }
    // SQLite returns a null pointer for a zero-length blob; with size 0 that still makes a valid
    // empty span, distinct from the nullopt given for NULL.
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
    auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index));
    return std::span<const std::uint8_t>(data, size);
}

// ---- Statement ----

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
    if (db_ == nullptr) {
        throw domain::AppError::storage("the database connection is closed");
    }
    // The length is passed, so the view needs no terminator. Only the first statement of the text
    // is compiled, as the null last argument drops the position of the rest; several statements go
    // through Connection::exec.
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
    if (rc != SQLITE_OK) {
        std::string message = last_error(db_);
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
        throw driver_failure(rc, std::move(message));
    }
    // Text that is empty or holds only comments prepares successfully but yields no statement.
    if (stmt_ == nullptr) {
        throw domain::AppError::storage("the statement text holds no SQL");
    }
}

Statement::~Statement() {
    sqlite3_finalize(stmt_);
}

// The keys of columns_ are views of names owned by the sqlite3_stmt, not by this object, so they
// stay valid when the handle and the map move together.
Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      columns_(std::move(other.columns_)),
      columns_known_(std::exchange(other.columns_known_, false)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        sqlite3_finalize(stmt_);
        db_ = std::exchange(other.db_, nullptr);
        stmt_ = std::exchange(other.stmt_, nullptr);
        columns_ = std::move(other.columns_);
        columns_known_ = std::exchange(other.columns_known_, false);
    }
    return *this;
}

namespace {

void check_bind(sqlite3* db, int rc) {
    if (rc != SQLITE_OK) {
        throw domain::AppError::storage(last_error(db));
    }
}

}  // namespace

void Statement::bind(int index, std::nullopt_t) {
    check_bind(db_, sqlite3_bind_null(stmt_, index));
}

void Statement::bind(int index, std::string_view value) {
    // SQLite binds a null pointer as NULL, and an empty view may have none.
    const char* data = value.data() != nullptr ? value.data() : "";
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's value may be
    // gone before the statement runs.
    check_bind(
        db_, sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

void Statement::bind(int index, std::int64_t value) {
    check_bind(db_, sqlite3_bind_int64(stmt_, index, value));
}

void Statement::bind(int index, double value) {
    check_bind(db_, sqlite3_bind_double(stmt_, index, value));
}

void Statement::bind(int index, std::span<const std::uint8_t> blob) {
    // A zero-length blob must stay a blob, not turn into NULL, so never pass a null pointer.
    static const std::uint8_t empty = 0;
    const void* data = blob.empty() ? &empty : blob.data();
    check_bind(db_, sqlite3_bind_blob64(stmt_, index, data, blob.size(), SQLITE_TRANSIENT));
}

bool Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) {
        return true;
    }
    if (rc == SQLITE_DONE) {
        return false;
    }
    std::string message = last_error(db_);
    // Ends the failed run so that the statement can be stepped again. Its bindings stay, unlike
    // after Statement::reset.
    sqlite3_reset(stmt_);
    columns_.clear();
    columns_known_ = false;
    throw driver_failure(rc, std::move(message));
}

// Steps to the end, discarding rows. The count is that of the connection's latest INSERT, UPDATE
// or DELETE, so it describes this run only if the statement was one of those; rows changed by
// triggers are not included.
std::uint64_t Statement::run() {
    while (step()) {
    }
    return static_cast<std::uint64_t>(sqlite3_changes64(db_));
}

void Statement::reset() {
    sqlite3_reset(stmt_);
    // sqlite3_reset keeps bound values, so without this a parameter left unbound in the next run
    // would silently reuse the old one.
    sqlite3_clear_bindings(stmt_);
    columns_.clear();
    columns_known_ = false;
}

Row Statement::row() {
    // The name map is built at the first row of a run and shared by the later ones, so reading
    // many rows costs one pass over the columns.
    if (!columns_known_) {
        int count = sqlite3_column_count(stmt_);
        columns_.reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            // The first of two equal names wins, as a lookup by name reads it.
            columns_.emplace(sqlite3_column_name(stmt_, i), i);
        }
        columns_known_ = true;
    }
    return Row(stmt_, &columns_);
}

// ---- Connection ----

Connection::Connection(const std::filesystem::path& path, OpenMode mode) {
    // NOMUTEX drops SQLite's own locking of the connection, so two threads must not use it at the
    // same time. EXRESCODE makes calls return extended codes, which is why the helpers above mask
    // them.
    int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
    flags |= mode == OpenMode::Writable ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE
                                        : SQLITE_OPEN_READONLY;
    int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a handle, which holds the message and must be closed
        // here: the destructor does not run for a constructor that throws.
        std::string message = last_error(db_);
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw driver_failure(rc, fmt::format("could not open {}: {}", path.string(), message));
    }
}

Connection::~Connection() {
    // Cached statements are finalized first; sqlite3_close_v2 would otherwise keep the connection
    // half alive until the last of them is gone.
    cache_.clear();
    sqlite3_close_v2(db_);
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        cache_.clear();
        sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
        cache_ = std::move(other.cache_);
    }
    return *this;
}

namespace {
// Beyond this many texts a connection prepares statements without keeping them.
constexpr std::size_t kCachedStatements = 64;
}  // namespace

StatementLease Connection::cached(std::string_view sql) {
    auto it = cache_.find(std::string(sql));
    // Nothing is evicted: once 64 texts are held, a 65th is prepared anew at each call, while the
    // first 64 keep their entries.
    if (it == cache_.end() && cache_.size() < kCachedStatements) {
        // The entry lives on the heap because a lease keeps raw pointers to its statement and busy
        // flag, which must survive a rehash or a move of the map.
        auto entry = std::make_unique<CachedStatement>(CachedStatement{Statement(db_, sql)});
        it = cache_.emplace(std::string(sql), std::move(entry)).first;
    }
    if (it == cache_.end() || it->second->busy) {
        return StatementLease(db_, sql);
    }
    it->second->busy = true;
    return StatementLease(&it->second->statement, &it->second->busy);
}

StatementLease::~StatementLease() {
    // busy_ is null when the lease owns its statement, which its own destructor then finalizes. A
    // cached one is reset before the flag is cleared, so the next borrower finds it unbound and
    // not mid-run.
    if (busy_ != nullptr) {
        statement_->reset();
        *busy_ = false;
    }
}

void Connection::exec(std::string_view sql) {
    // sqlite3_exec needs a terminated string, which a view does not promise.
    std::string text(sql);
    char* error = nullptr;
    // Statements run in order and stop at the first failure; outside a transaction, the ones
    // before it keep their effect.
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
        std::string message = error != nullptr ? error + system_cause(db_, rc) : last_error(db_);
        sqlite3_free(error);
        throw driver_failure(rc, std::move(message));
    }
}

void Connection::set_busy_timeout(int milliseconds) {
    sqlite3_busy_timeout(db_, milliseconds);
}

bool Connection::in_transaction() const {
    // SQLite turns autocommit off from BEGIN until COMMIT or ROLLBACK.
    return db_ != nullptr && sqlite3_get_autocommit(db_) == 0;
}

// ---- Transaction ----

Transaction::Transaction(Connection& connection) : connection_(connection) {
    // Fails when the connection is already in a transaction, since BEGIN does not nest.
    connection_.exec("BEGIN IMMEDIATE");
}

Transaction::~Transaction() {
    // SQLite can roll back by itself after some errors, such as a full disk, and a second ROLLBACK
    // would then fail.
    if (open_ && connection_.in_transaction()) {
        // Calls the driver directly and ignores the result, because Connection::exec throws and a
        // destructor must not.
        sqlite3_exec(connection_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

void Transaction::commit() {
    connection_.exec("COMMIT");
    // Reached only if COMMIT succeeded. After a failed one, for instance on a busy database, open_
    // stays true and the destructor rolls back.
    open_ = false;
}

}  // namespace lorvane::storage::sqlite
