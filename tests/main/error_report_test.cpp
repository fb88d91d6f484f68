/*
 * Checks the text printed for a failure: the outermost message first, then its causes, given
 * either as plain strings or taken from a chain of errors.
 */
#include "main/error_report.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

#include "domain/error.hpp"

namespace lorvane::main {
namespace {

TEST(ErrorReport, Layout) {
    EXPECT_EQ(format_error_report("boom", {}), "Error: boom\n");
    // A single cause gets no number, and its second line keeps the same four-space indent.
    EXPECT_EQ(format_error_report("outer", {"inner\nsecond line"}),
              "Error: outer\n\nCaused by:\n    inner\n    second line\n");
    // From two causes on they are numbered from 0, and continuation lines align with the text
    // after the number.
    EXPECT_EQ(format_error_report("outer", {"a", "b\nc"}),
              "Error: outer\n\nCaused by:\n    0: a\n    1: b\n       c\n");
}

TEST(ErrorReport, FromErrors) {
    EXPECT_EQ(
        error_report(domain::AppError::config("bad").context("could not load the configuration")),
        "Error: could not load the configuration\n\nCaused by:\n    Config error: bad\n");
    EXPECT_EQ(error_report(domain::AppError::io("/x/config.json", "Permission denied")
                               .context("could not load the configuration")),
              "Error: could not load the configuration\n\nCaused by:\n    I/O error "
              "(/x/config.json): Permission denied\n");
    // A driver's message that the line above already ends with is printed once.
    EXPECT_EQ(error_report(domain::AppError::storage("file is not a database")),
              "Error: Storage error: file is not a database\n");
    // The last "a" goes because "b: a" already ends with it. The first stays, since "outer" does
    // not end with "a".
    EXPECT_EQ(format_error_report("outer", {"a", "b: a", "a"}),
              "Error: outer\n\nCaused by:\n    0: a\n    1: b: a\n");
    EXPECT_EQ(error_report(domain::AppError::invalid("no such doc")),
              "Error: Invalid data: no such doc\n");
    EXPECT_EQ(error_report(std::runtime_error("plain")), "Error: plain\n");
}

}  // namespace
}  // namespace lorvane::main
