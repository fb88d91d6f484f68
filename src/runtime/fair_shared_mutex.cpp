#include "runtime/fair_shared_mutex.hpp"

namespace lorvane::runtime {

void FairSharedMutex::lock() {
    std::unique_lock guard(mutex_);
    wait_turn(guard, true, nullptr);
}

bool FairSharedMutex::try_lock() {
    std::lock_guard guard(mutex_);
    if (writer_ || readers_ > 0 || !queue_.empty())
        return false;
    writer_ = true;
    return true;
}

void FairSharedMutex::unlock() {
    std::lock_guard guard(mutex_);
    writer_ = false;
    grant_front();
}

void FairSharedMutex::lock_shared() {
    std::unique_lock guard(mutex_);
    wait_turn(guard, false, nullptr);
}

bool FairSharedMutex::try_lock_shared() {
    std::lock_guard guard(mutex_);
    if (writer_ || !queue_.empty())
        return false;
    ++readers_;
    return true;
}

bool FairSharedMutex::try_lock_shared_until(Clock::time_point deadline) {
    std::unique_lock guard(mutex_);
    return wait_turn(guard, false, &deadline);
}

void FairSharedMutex::unlock_shared() {
    std::lock_guard guard(mutex_);
    if (--readers_ == 0)
        grant_front();
}

bool FairSharedMutex::wait_turn(std::unique_lock<std::mutex>& guard, bool writer,
                                const Clock::time_point* deadline) {
    // The fast path only when nobody queues, or a newcomer would overtake a waiter.
    if (queue_.empty()) {
        if (writer && !writer_ && readers_ == 0) {
            writer_ = true;
            return true;
        }
        if (!writer && !writer_) {
            ++readers_;
            return true;
        }
    }
    auto self = queue_.insert(queue_.end(), Waiter{writer});
    // Waiters admitted but not yet awake still stand in the queue; a newcomer that may
    // join them must not wait for their whole hold.
    grant_front();
    const auto granted = [&] { return self->granted; };
    if (deadline == nullptr) {
        turn_.wait(guard, granted);
    } else if (!turn_.wait_until(guard, *deadline, granted)) {
        queue_.erase(self);
        // A waiter that leaves from the front may have been what held the others back.
        grant_front();
        return false;
    }
    queue_.erase(self);
    return true;
}

void FairSharedMutex::grant_front() {
    bool woke = false;
    for (Waiter& waiter : queue_) {
        if (waiter.granted)
            continue;
        if (waiter.writer) {
            if (writer_ || readers_ > 0)
                break;
            writer_ = true;
            waiter.granted = true;
            woke = true;
            break;
        }
        if (writer_)
            break;
        ++readers_;
        waiter.granted = true;
        woke = true;
    }
    if (woke)
        turn_.notify_all();
}

}  // namespace lorvane::runtime
