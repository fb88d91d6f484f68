/*
 * Drives FairSharedMutex from several threads to check that readers share, that a writer excludes
 * everyone, and that a waiting writer holds back readers who come later. Where the order of
 * arrival matters, a test first probes with wait_until_queued or sleeps briefly, so that the other
 * threads have reached the lock. Readers released together must overlap, and one whose timed wait
 * runs out must leave nothing behind in the queue.
 */
#include "runtime/fair_shared_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace lorvane::runtime {
namespace {

using namespace std::chrono_literals;

// Waits until some thread queues on the lock: a probe reader is refused exactly then.
void wait_until_queued(FairSharedMutex& lock) {
    // Call this only while the lock is held shared: a refusal then means that a writer is queued.
    // Under an exclusive holder the first probe would fail at once and tell nothing about the
    // queue.
    while (lock.try_lock_shared()) {
        lock.unlock_shared();
        std::this_thread::yield();
    }
}

TEST(FairSharedMutex, ReadersShareAndAWriterExcludesThem) {
    FairSharedMutex lock;
    lock.lock_shared();
    EXPECT_TRUE(lock.try_lock_shared());
    EXPECT_FALSE(lock.try_lock());
    lock.unlock_shared();
    lock.unlock_shared();
    ASSERT_TRUE(lock.try_lock());
    EXPECT_FALSE(lock.try_lock_shared());
    // The writer is this same thread, so the wait can only run out.
    EXPECT_FALSE(lock.try_lock_shared_for(10ms));
    lock.unlock();
    EXPECT_TRUE(lock.try_lock_shared());
    lock.unlock_shared();
}

TEST(FairSharedMutex, AWaitingWriterHoldsBackLaterReaders) {
    FairSharedMutex lock;
    std::mutex order_mutex;
    std::vector<std::string> order;
    const auto record = [&](const char* who) {
        std::lock_guard guard(order_mutex);
        order.emplace_back(who);
    };

    lock.lock_shared();
    std::thread writer([&] {
        std::unique_lock guard(lock);
        record("writer");
    });
    // Without this wait the late reader could arrive before the writer and rightly share the lock
    // with the first reader.
    wait_until_queued(lock);
    std::atomic<bool> late_reader_in{false};
    std::thread late_reader([&] {
        std::shared_lock guard(lock);
        late_reader_in = true;
        record("late reader");
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(late_reader_in) << "a reader passed the waiting writer";
    // Recorded before the unlock, because the writer may enter and record itself as soon as the
    // lock is free.
    record("first reader leaves");
    lock.unlock_shared();
    writer.join();
    late_reader.join();
    EXPECT_EQ(order, (std::vector<std::string>{"first reader leaves", "writer", "late reader"}));
}

TEST(FairSharedMutex, ReadersQueuedBehindAWriterEnterTogether) {
    FairSharedMutex lock;
    lock.lock();
    std::atomic<int> inside{0};
    std::atomic<int> most_inside{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            std::shared_lock guard(lock);
            const int now = ++inside;
            int seen = most_inside;
            // Raises the maximum without a lock. A failed exchange loads the current value into
            // seen: with now at 2 and a 3 already stored, seen becomes 3 and the loop ends without
            // overwriting it.
            while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {
            }
            // Stay until all three are in, so they must have been admitted together.
            while (most_inside < 3)
                std::this_thread::yield();
            --inside;
        });
    }
    // Gives the three readers time to queue behind the exclusive holder before it leaves.
    std::this_thread::sleep_for(20ms);
    lock.unlock();
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(most_inside, 3);
}

TEST(FairSharedMutex, AReaderJoinsReadersJustLetInBehindAWriter) {
    // Readers let in when a writer leaves stay queued until they wake; a reader arriving
    // then must enter beside them, not wait until they are done.
    for (int round = 0; round < 20; ++round) {
        FairSharedMutex lock;
        lock.lock();
        std::atomic<bool> done{false};
        std::vector<std::thread> readers;
        for (int i = 0; i < 6; ++i) {
            readers.emplace_back([&] {
                std::shared_lock guard(lock);
                while (!done)
                    std::this_thread::yield();
            });
        }
        std::this_thread::sleep_for(30ms);
        lock.unlock();
        // The six readers stay inside until done is set, which happens after this call. The limit
        // therefore turns a reader that is kept waiting for them into a false result instead of a
        // deadlock.
        const bool entered = lock.try_lock_shared_for(10s);
        if (entered)
            lock.unlock_shared();
        // Readers are released and joined before the assertion, since a failed ASSERT returns at
        // once and destroying a joinable std::thread ends the process.
        done = true;
        for (std::thread& reader : readers)
            reader.join();
        ASSERT_TRUE(entered) << "round " << round;
    }
}

TEST(FairSharedMutex, AReaderThatGivesUpLeavesTheQueue) {
    FairSharedMutex lock;
    lock.lock();
    // The timed reader queues first; when it gives up, the reader behind it must still
    // get in once the writer leaves, and a later writer is not held up by it.
    std::thread timed([&] { EXPECT_FALSE(lock.try_lock_shared_for(30ms)); });
    timed.join();
    lock.unlock();
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();

    // Now the timed reader gives up behind a queued writer instead of behind an active one. A
    // place left in the queue could block the writer or the last shared attempt.
    lock.lock_shared();
    std::thread writer([&] { std::unique_lock guard(lock); });
    wait_until_queued(lock);
    std::thread impatient([&] { EXPECT_FALSE(lock.try_lock_shared_for(30ms)); });
    impatient.join();
    lock.unlock_shared();
    writer.join();
    EXPECT_TRUE(lock.try_lock_shared());
    lock.unlock_shared();
}

TEST(FairSharedMutex, ManyThreadsNeverOverlapAWriter) {
    FairSharedMutex lock;
    int writers_inside = 0;
    std::atomic<int> shared_count{0};
    // Written only under the exclusive lock and read after the joins, so a plain bool will do.
    // shared_count is changed by several readers at once and must be atomic.
    bool broken = false;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                // Each thread writes in one round out of five, 400 of its 2000, and t shifts those
                // rounds so that the threads do not all write on the same i.
                if ((i + t) % 5 == 0) {
                    std::unique_lock guard(lock);
                    if (shared_count != 0)
                        broken = true;
                    ++writers_inside;  // plain data, guarded by the exclusive lock
                    --writers_inside;
                } else {
                    std::shared_lock guard(lock);
                    ++shared_count;
                    --shared_count;
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_FALSE(broken);
    EXPECT_EQ(writers_inside, 0);
}

}  // namespace
}  // namespace lorvane::runtime
