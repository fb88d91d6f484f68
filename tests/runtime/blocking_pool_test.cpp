/*
 * Checks that pool tasks run and that their results or exceptions come back through futures, for a
 * local pool and for the process-wide one.
 */
#include "runtime/blocking_pool.hpp"

#include <atomic>
#include <stdexcept>

#include <gtest/gtest.h>

namespace lorvane::runtime {
namespace {

TEST(BlockingPool, RunsEveryTaskAndPassesErrorsBack) {
    std::atomic<int> sum = 0;
    std::vector<std::future<int>> results;
    {
        // The pool is destroyed before the sum is read, so its destructor must let queued tasks
        // finish: 1 + 2 + ... + 100 = 5050.
        BlockingPool pool(3);
        for (int i = 1; i <= 100; ++i) {
            results.push_back(pool.submit([i, &sum] {
                sum += i;
                return i * 2;
            }));
        }
        auto failing = pool.submit([]() -> int { throw std::runtime_error("boom"); });
        EXPECT_THROW(failing.get(), std::runtime_error);
    }
    EXPECT_EQ(sum.load(), 5050);
    EXPECT_EQ(results[9].get(), 20);
}

TEST(BlockingPool, ProcessWidePoolIsShared) {
    EXPECT_EQ(&blocking_pool(), &blocking_pool());
    EXPECT_GE(blocking_pool().size(), 1u);
    EXPECT_EQ(blocking_pool().submit([] { return 7; }).get(), 7);
}

}  // namespace
}  // namespace lorvane::runtime
