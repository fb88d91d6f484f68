#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace lorvane::runtime {

namespace channel_detail {

template <class T>
struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;
    std::size_t senders = 1;
    bool receiver_alive = true;
    bool woken = false;
    // Called once, outside the lock, when the receiver closes.
    std::function<void()> on_receiver_closed;
};

}  // namespace channel_detail

template <class T>
class Receiver;

// The sending end of an unbounded channel. Copies share the channel; the receiver sees
// the channel close once the last sender is gone. Sending never waits.
template <class T>
class Sender {
  public:
    Sender(const Sender& other) : state_(other.state_) {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { release(); }

    bool receiver_closed() const {
        std::lock_guard lock(state_->mutex);
        return !state_->receiver_alive;
    }

    // Runs `hook` when the receiver closes (at once when it has): the way a waiter on
    // another channel learns that nobody listens here any more. Replaces an earlier hook.
    void on_receiver_closed(std::function<void()> hook) const {
        {
            std::lock_guard lock(state_->mutex);
            if (state_->receiver_alive) {
                state_->on_receiver_closed = std::move(hook);
                return;
            }
        }
        hook();
    }

    // False, with the value dropped, when the receiver is gone.
    bool send(T value) const {
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive) {
                return false;
            }
            state_->queue.push_back(std::move(value));
        }
        state_->ready.notify_one();
        return true;
    }

  private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel();

    explicit Sender(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}

    void release() noexcept {
        if (!state_) {
            return;
        }
        bool last = false;
        {
            std::lock_guard lock(state_->mutex);
            last = --state_->senders == 0;
        }
        if (last) {
            state_->ready.notify_all();
        }
        state_.reset();
    }

    std::shared_ptr<channel_detail::State<T>> state_;
};

enum class RecvStatus { value, closed, timed_out, woken };

template <class T>
struct Received {
    RecvStatus status;
    std::optional<T> value;  // with `value` only
};

// The one receiving end. Closing or dropping it makes every later send fail.
template <class T>
class Receiver {
  public:
    using Clock = std::chrono::steady_clock;

    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // Drops what is queued and refuses every later send; `recv` then gives none.
    void close() {
        if (!state_) {
            return;
        }
        std::function<void()> hook;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive) {
                return;
            }
            state_->receiver_alive = false;
            state_->queue.clear();
            hook = std::move(state_->on_receiver_closed);
        }
        if (hook) {
            hook();
        }
    }

    // The next value, waiting for it; none once the channel is closed and drained.
    std::optional<T> recv() { return recv_until(Clock::time_point::max(), false).value; }

    // The next value, or why there is none: every sender gone with nothing queued (or this
    // end closed), `wake` called since the last wake-up was reported, or `deadline` passed.
    // A deadline in the past only looks.
    Received<T> recv_until(Clock::time_point deadline) { return recv_until(deadline, true); }

    // Interrupts a `recv_until` that waits now or the next one, from any thread. Safe to
    // call after the receiver is gone.
    std::function<void()> waker() const {
        return [weak = std::weak_ptr<channel_detail::State<T>>(state_)] {
            if (auto state = weak.lock()) {
                {
                    std::lock_guard lock(state->mutex);
                    state->woken = true;
                }
                state->ready.notify_all();
            }
        };
    }

  private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel();

    explicit Receiver(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}

    Received<T> recv_until(Clock::time_point deadline, bool wakeable) {
        std::unique_lock lock(state_->mutex);
        const auto ready = [&] {
            return !state_->queue.empty() || state_->senders == 0 || !state_->receiver_alive ||
                   (wakeable && state_->woken);
        };
        if (deadline == Clock::time_point::max()) {
            state_->ready.wait(lock, ready);
        } else if (!state_->ready.wait_until(lock, deadline, ready)) {
            return {RecvStatus::timed_out, std::nullopt};
        }
        if (!state_->queue.empty()) {
            T value = std::move(state_->queue.front());
            state_->queue.pop_front();
            return {RecvStatus::value, std::move(value)};
        }
        if (state_->senders == 0 || !state_->receiver_alive) {
            return {RecvStatus::closed, std::nullopt};
        }
        state_->woken = false;
        return {RecvStatus::woken, std::nullopt};
    }

    std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
    auto state = std::make_shared<channel_detail::State<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace lorvane::runtime
