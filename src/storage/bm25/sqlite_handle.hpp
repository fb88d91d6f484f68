#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace lorvane::bm25 {

// A failed SQLite call inside the index; the public operations turn it into an AppError
// with their own message in front.
class SqliteFailure : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One connection to the index database, with the index's tokenizer and ranking function
// registered and a 5-second busy time-out.
class Connection {
  public:
    explicit Connection(const std::filesystem::path& file);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sqlite3* get() const { return db_; }
    void exec(const char* sql);
    // Closes the connection now, reporting a failure; the destructor then does nothing.
    void close();

  private:
    sqlite3* db_ = nullptr;
};

// A prepared statement; `run` and `next` reset it when they finish, so it can be reused.
class Statement {
  public:
    Statement(const Connection& connection, const char* sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, double value);

    // Steps to the next row; false (and reset) when there is none.
    bool next();
    // Steps through a statement that returns no rows.
    void run();
    void reset();

    bool is_text(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_TEXT; }
    std::string_view text(int column) const;
    std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }
    double real(int column) const { return sqlite3_column_double(stmt_, column); }

  private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace lorvane::bm25
