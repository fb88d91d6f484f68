#pragma once

#include <cstdlib>

#include <gtest/gtest.h>

namespace lorvane::test {

// The CI variable is set: a missing tool means a broken set-up there, not a reason to skip.
inline bool running_in_ci() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && *ci != '\0';
}

}  // namespace lorvane::test

// Skips the test on a developer's machine; fails it when CI is set. Use in a test body.
#define LORVANE_SKIP_UNLESS_CI(message)                                     \
    do {                                                                    \
        if (::lorvane::test::running_in_ci()) {                             \
            GTEST_FAIL() << message << " (CI is set, so this cannot skip)"; \
        } else {                                                            \
            GTEST_SKIP() << message;                                        \
        }                                                                   \
    } while (false)
