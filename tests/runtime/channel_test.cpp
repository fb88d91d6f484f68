#include "runtime/channel.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace lorvane::runtime {
namespace {

TEST(Channel, DeliversInOrderAndClosesWithTheLastSender) {
    auto [tx, rx] = channel<int>();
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

}  // namespace
}  // namespace lorvane::runtime
