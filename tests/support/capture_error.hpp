#pragma once

#include <gtest/gtest.h>

#include "domain/error.hpp"

namespace lorvane::test {

// The AppError that `action` throws; a test failure when it throws none.
template <class F>
domain::AppError capture_error(F&& action) {
    try {
        action();
    } catch (const domain::AppError& e) {
        return e;
    }
    ADD_FAILURE() << "expected an AppError";
    return domain::AppError::invalid("no error was raised");
}

}  // namespace lorvane::test
