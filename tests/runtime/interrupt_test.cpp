#include "runtime/interrupt.hpp"

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace lorvane::runtime {
namespace {

using namespace std::chrono_literals;

TEST(InterruptListener, RelaysCtrlCFromAnyThreadAndThenLeavesTheDefaultAction) {
    std::mutex mutex;
    std::condition_variable cv;
    int interrupts = 0;
    {
        InterruptListener listener([&] {
            std::lock_guard lock(mutex);
            ++interrupts;
            cv.notify_all();
        });
        // Sent to the process, so whichever thread takes it runs the handler.
        std::thread([] { ::kill(::getpid(), SIGINT); }).join();
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return interrupts == 1; }));

        // The handler reset itself as it ran: a second Ctrl+C would end the process.
        struct sigaction now = {};
        ::sigaction(SIGINT, nullptr, &now);
        EXPECT_EQ(now.sa_handler, SIG_DFL);
    }
    struct sigaction after = {};
    ::sigaction(SIGINT, nullptr, &after);
    EXPECT_EQ(after.sa_handler, SIG_DFL);
    EXPECT_EQ(interrupts, 1);
}

TEST(InterruptListener, PutsBackTheActionItFound) {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction before = {};
    ::sigaction(SIGINT, &ignore, &before);
    {
        InterruptListener listener([] {});
    }
    struct sigaction after = {};
    ::sigaction(SIGINT, &before, &after);
    EXPECT_EQ(after.sa_handler, SIG_IGN);
}

}  // namespace
}  // namespace lorvane::runtime
