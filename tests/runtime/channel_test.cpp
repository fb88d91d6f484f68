/*
 * Exercises a channel across threads and within one. Values arrive in send order, and each side
 * learns when the other is gone: the receiver gets an end once the last sender copy is destroyed,
 * and send returns false once the receiver is closed or destroyed. A waker can also end a timed
 * wait without sending a value.
 */
#include "runtime/channel.hpp"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace lorvane::runtime {
namespace {

TEST(Channel, DeliversInOrderAndClosesWithTheLastSender) {
    auto [tx, rx] = channel<int>();
    // The thread's closure owns the sender, so this one and its copy are both destroyed when the
    // thread ends. That is what ends the recv loop below; a sender left alive in the test would
    // keep it waiting.
    std::thread producer([tx = std::move(tx)] {
        Sender<int> copy = tx;
        for (int i = 0; i < 100; ++i) {
            EXPECT_TRUE((i % 2 ? copy : tx).send(i));
        }
    });
    std::vector<int> got;
    while (auto value = rx.recv()) {
        got.push_back(*value);
    }
    producer.join();
    ASSERT_EQ(got.size(), 100u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(got[i], i);
    }
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
    auto [tx, rx] = channel<std::string>();
    EXPECT_TRUE(tx.send("kept"));
    { auto dropped = std::move(rx); }
    EXPECT_FALSE(tx.send("lost"));
}

TEST(Channel, TimedReceiveTellsValueTimeoutWakeAndClose) {
    using namespace std::chrono_literals;
    auto [tx, rx] = channel<int>();
    const auto soon = [] { return std::chrono::steady_clock::now() + 20ms; };
    EXPECT_EQ(rx.recv_until(soon()).status, RecvStatus::timed_out);

    tx.send(7);
    rx.waker()();
    // A queued value comes before the wake-up, which is kept until it is reported.
    Received<int> got = rx.recv_until(soon());
    EXPECT_EQ(got.status, RecvStatus::value);
    EXPECT_EQ(got.value, 7);
    EXPECT_EQ(rx.recv_until(soon()).status, RecvStatus::woken);
    EXPECT_EQ(rx.recv_until(soon()).status, RecvStatus::timed_out);

    // A wake-up from another thread ends a wait without a deadline.
    std::thread waker([wake = rx.waker()] {
        std::this_thread::sleep_for(20ms);
        wake();
    });
    EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::time_point::max()).status,
              RecvStatus::woken);
    waker.join();

    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.recv_until(soon()).status, RecvStatus::closed);
}

TEST(Channel, ClosingTheReceiverRunsTheSendersHookOnce) {
    auto [tx, rx] = channel<int>();
    int calls = 0;
    tx.on_receiver_closed([&] { ++calls; });
    EXPECT_FALSE(tx.receiver_closed());
    tx.send(1);
    rx.close();
    rx.close();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(tx.receiver_closed());
    EXPECT_FALSE(tx.send(2));
    // The 1 sent before the close is not delivered: closing the receiver gives up what is still
    // queued.
    EXPECT_EQ(rx.recv(), std::nullopt);
    // A hook set after the close runs at once.
    tx.on_receiver_closed([&] { ++calls; });
    EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace lorvane::runtime
