#include "runtime/blas_threads.hpp"

#include <dlfcn.h>
#include <stdlib.h>

#include <gtest/gtest.h>

namespace lorvane::runtime {
namespace {

// The constructor ran before the tests: OpenBLAS, where it is the system's BLAS, works
// with one thread unless the environment chose a number.
TEST(BlasThreads, OpenBlasRunsOnOneThread) {
    using GetThreads = int (*)();
    auto get = reinterpret_cast<GetThreads>(::dlsym(RTLD_DEFAULT, "openblas_get_num_threads"));
    if (get == nullptr) {
        GTEST_SKIP() << "the system's BLAS is not OpenBLAS";
    }
    if (::getenv("OPENBLAS_NUM_THREADS") != nullptr || ::getenv("GOTO_NUM_THREADS") != nullptr) {
        GTEST_SKIP() << "the environment chose OpenBLAS's thread count";
    }
    EXPECT_EQ(get(), 1);
}

}  // namespace
}  // namespace lorvane::runtime
