#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "domain/error.hpp"
#include "storage/sqlite/connection.hpp"

// Running one statement with bound parameters and reading its rows.
namespace lorvane::storage::sqlite {

// Runs a statement that returns no rows; the number of rows it changed.
template <class... P>
std::uint64_t execute(Connection& connection, std::string_view sql, const P&... params) {
    StatementLease statement = connection.cached(sql);
    statement->bind_all(params...);
    return statement->run();
}

// Steps a bound statement to its end, every row through `read`, in the statement's order;
// the first failing row fails all.
template <class Read>
auto read_rows(Statement& statement, Read read)
    -> std::vector<std::invoke_result_t<Read, const Row&>> {
    std::vector<std::invoke_result_t<Read, const Row&>> rows;
    while (statement.step()) {
        rows.push_back(read(statement.row()));
    }
    return rows;
}

template <class Read, class... P>
auto query_all(Connection& connection, std::string_view sql, Read read, const P&... params)
    -> std::vector<std::invoke_result_t<Read, const Row&>> {
    StatementLease statement = connection.cached(sql);
    statement->bind_all(params...);
    return read_rows(*statement, read);
}

// The first row through `read`, or none when the statement returns no row.
template <class Read, class... P>
auto query_optional(Connection& connection, std::string_view sql, Read read, const P&... params)
    -> std::optional<std::invoke_result_t<Read, const Row&>> {
    StatementLease statement = connection.cached(sql);
    statement->bind_all(params...);
    if (!statement->step()) {
        return std::nullopt;
    }
    return read(statement->row());
}

// The single integer of a COUNT(*) or similar statement.
template <class... P>
std::int64_t query_count(Connection& connection, std::string_view sql, const P&... params) {
    StatementLease statement = connection.cached(sql);
    statement->bind_all(params...);
    if (!statement->step()) {
        throw domain::AppError::storage("the count statement returned no row");
    }
    Row row = statement->row();
    return row.integer_at(0);
}

}  // namespace lorvane::storage::sqlite
