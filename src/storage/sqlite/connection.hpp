#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

// A thin RAII layer over the SQLite C API. Every failure is an AppError Storage carrying
// the driver's message. Values only ever reach SQL as bound parameters.
namespace lorvane::storage::sqlite {

enum class OpenMode { Writable, ReadOnly };

// One current row of a stepping statement, read by column name.
class Row {
  public:
    // Strict readers: a missing column, a NULL (outside the optional readers) or a value
    // of another storage class fails with a Storage error naming the column.
    std::string text(std::string_view column) const;
    std::optional<std::string> optional_text(std::string_view column) const;
    std::int64_t integer(std::string_view column) const;
    std::optional<std::int64_t> optional_integer(std::string_view column) const;
    double real(std::string_view column) const;
    // By position, for results without a useful column name such as COUNT(*).
    std::int64_t integer_at(int index) const;
    // A number by position, INTEGER or REAL, such as an AVG that may fall back to 0.
    double real_at(int index) const;

    // Lenient readers: none when the column is missing, NULL or of another class.
    std::optional<std::string_view> text_if_readable(std::string_view column) const;
    std::optional<std::span<const std::uint8_t>> blob_if_readable(std::string_view column) const;

  private:
    friend class Statement;
    Row(sqlite3_stmt* stmt, const std::unordered_map<std::string_view, int>* columns)
        : stmt_(stmt), columns_(columns) {}
    // -1 when the statement has no such column.
    int find(std::string_view column) const;
    int require(std::string_view column) const;

    sqlite3_stmt* stmt_;
    const std::unordered_map<std::string_view, int>* columns_;
};

// A prepared statement. Parameters are numbered from 1, as SQLite numbers them.
class Statement {
  public:
    Statement(sqlite3* db, std::string_view sql);
    ~Statement();
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    void bind(int index, std::nullopt_t);
    void bind(int index, std::string_view value);
    void bind(int index, const std::string& value) { bind(index, std::string_view(value)); }
    void bind(int index, const char* value) { bind(index, std::string_view(value)); }
    void bind(int index, std::int64_t value);
    void bind(int index, double value);
    void bind(int index, std::span<const std::uint8_t> blob);
    template <class T>
    requires std::is_integral_v<T> &&
        (!std::is_same_v<T, bool>)&&(!std::is_same_v<T, std::int64_t>)void bind(int index,
                                                                                T value) {
        bind(index, static_cast<std::int64_t>(value));
    }
    template <class T>
    void bind(int index, const std::optional<T>& value) {
        if (value) {
            bind(index, *value);
        } else {
            bind(index, std::nullopt);
        }
    }

    // Binds the values to parameters 1..N in order.
    template <class... P>
    void bind_all(const P&... params) {
        int index = 0;
        (bind(++index, params), ...);
    }

    // Advances to the next row; false when the statement is done.
    bool step();
    // Runs a statement that returns no rows; the number of rows it changed.
    std::uint64_t run();
    // Makes the statement ready to run again with new parameters. Column names are read
    // again on the next run: a re-prepared statement frees the old ones.
    void reset();

    // The current row; valid until the next step or reset.
    Row row();

  private:
    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    std::unordered_map<std::string_view, int> columns_;
    bool columns_known_ = false;
};

// A statement of a connection's cache, lent out for one run. When the lease ends the
// statement is reset and its parameters cleared, so it holds no read lock and no value.
class StatementLease {
  public:
    ~StatementLease();
    StatementLease(const StatementLease&) = delete;
    StatementLease& operator=(const StatementLease&) = delete;

    Statement& operator*() { return *statement_; }
    Statement* operator->() { return statement_; }

  private:
    friend class Connection;
    StatementLease(Statement* cached, bool* busy) : statement_(cached), busy_(busy) {}
    StatementLease(sqlite3* db, std::string_view sql) : own_(std::in_place, db, sql) {
        statement_ = &*own_;
    }

    std::optional<Statement> own_;  // a statement of its own, when the cached one was busy
    Statement* statement_ = nullptr;
    bool* busy_ = nullptr;
};

class Connection {
  public:
    // Opens (for Writable: creates when missing) the file; applies no settings.
    Connection(const std::filesystem::path& path, OpenMode mode);
    ~Connection();
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Statement prepare(std::string_view sql) { return Statement(db_, sql); }
    // The statement for `sql` from this connection's cache, prepared on its first use, so
    // a statement run again and again is parsed once. Meant for fixed texts: texts built
    // per call (a list of placeholders) go through `prepare`. A text whose statement is
    // lent out already (run again while its rows are read) gets a fresh one.
    StatementLease cached(std::string_view sql);
    // Runs one or more statements that take no parameters.
    void exec(std::string_view sql);
    void set_busy_timeout(int milliseconds);
    bool in_transaction() const;
    sqlite3* handle() const { return db_; }

  private:
    struct CachedStatement {
        Statement statement;
        bool busy = false;
    };

    sqlite3* db_ = nullptr;
    std::unordered_map<std::string, std::unique_ptr<CachedStatement>> cache_;
};

// BEGIN IMMEDIATE on construction; rolls back unless committed. Taking the write lock up
// front keeps a write transaction from failing on a lock upgrade that waits cannot help.
class Transaction {
  public:
    explicit Transaction(Connection& connection);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    void commit();

  private:
    Connection& connection_;
    bool open_ = true;
};

// The driver's current error text of a connection.
std::string last_error(sqlite3* db);

}  // namespace lorvane::storage::sqlite
