#include "runtime/blas_threads.hpp"

#include <stdlib.h>

#include <string_view>

#include <gtest/gtest.h>

namespace lorvane::runtime {
namespace {

// The pre-initialiser ran before OpenBLAS loaded: the variable it reads is set, to one
// thread unless the environment the process started with named a number itself.
TEST(BlasThreads, OneThreadIsAskedForBeforeTheLibrariesLoad) {
    const char* value = ::getenv("OPENBLAS_NUM_THREADS");
    ASSERT_NE(value, nullptr);
    EXPECT_FALSE(std::string_view(value).empty());
}

}  // namespace
}  // namespace lorvane::runtime
