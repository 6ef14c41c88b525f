#pragma once
// Broadcast channel holding the last `capacity` values. One Sender; any number of
// subscriptions, each with its own read position, seeing only what is sent after it was made.
// A subscription that falls more than `capacity` values behind is told how many it missed
// (Lagged) and continues from the oldest value held; once the Sender is gone and the held
// values are read, every receive reports Closed.
#include "rt/channel_end.hpp"
#include "rt/duration.hpp"
#include "rt/event.hpp"
#include "rt/select.hpp"
#include "rt/wakers.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

namespace kiv::rt {

struct Lagged {
    std::uint64_t missed = 0;
    friend bool operator==(const Lagged&, const Lagged&) = default;
};
struct Closed {
    friend bool operator==(const Closed&, const Closed&) = default;
};

template <typename T>
using Received = std::variant<T, Lagged, Closed>;

template <typename T>
class BroadcastState {
  public:
    explicit BroadcastState(std::size_t capacity) : ring_(capacity) {}

    void send(const T& value) {
        std::lock_guard lock(mutex_);
        ring_[tail_ % ring_.size()] = value;
        ++tail_;
        wake_locked();
    }

    void close() {
        std::lock_guard lock(mutex_);
        sender_alive_ = false;
        wake_locked();
    }

    std::uint64_t tail() {
        std::lock_guard lock(mutex_);
        return tail_;
    }

    // Advances `position` past what it returns; nothing when there is nothing to report.
    std::optional<Received<T>> try_recv(std::uint64_t& position) {
        std::lock_guard lock(mutex_);
        return try_recv_locked(position);
    }

    // Waits up to `limit` of real time (a wait for frames, not a timer) for something to
    // report. A limit beyond the clock's range waits for ever instead of overflowing into an
    // instant timeout.
    std::optional<Received<T>> recv_blocking_for(std::uint64_t& position,
                                                 std::chrono::nanoseconds limit) {
        using Steady = std::chrono::steady_clock;
        const auto now = Steady::now();
        const bool forever = limit > Steady::time_point::max() - now;
        std::unique_lock lock(mutex_);
        std::optional<Received<T>> result;
        auto has_result = [&] { return (result = try_recv_locked(position)).has_value(); };
        if (forever) {
            changed_.wait(lock, has_result);
        } else {
            changed_.wait_until(lock, now + limit, has_result);
        }
        return result;
    }

    void arm(const std::shared_ptr<Waker>& w) {
        std::lock_guard lock(mutex_);
        wakers_.add(w);
    }
    void disarm(const std::shared_ptr<Waker>& w) {
        std::lock_guard lock(mutex_);
        wakers_.remove(w);
    }

  private:
    std::optional<Received<T>> try_recv_locked(std::uint64_t& position) {
        const std::uint64_t capacity = ring_.size();
        const std::uint64_t oldest = tail_ > capacity ? tail_ - capacity : 0;
        if (position < oldest) {
            const std::uint64_t missed = oldest - position;
            position = oldest;
            return Received<T>(Lagged{missed});
        }
        if (position < tail_) {
            return Received<T>(std::in_place_index<0>, ring_[position++ % capacity]);
        }
        if (!sender_alive_) {
            return Received<T>(Closed{});
        }
        return std::nullopt;
    }

    void wake_locked() {
        wakers_.wake_all();
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<T> ring_;
    std::uint64_t tail_ = 0;  // sequence number of the next value sent
    bool sender_alive_ = true;
    WakerList wakers_;
};

template <typename T>
class BroadcastReceiver {
  public:
    explicit BroadcastReceiver(std::shared_ptr<BroadcastState<T>> state)
        : state_(std::move(state)), position_(state_->tail()) {}

    // A new subscription on the same channel, starting at its current end.
    BroadcastReceiver resubscribe() const { return BroadcastReceiver(state_); }

    std::optional<Received<T>> try_recv() { return state_->try_recv(position_); }

    // Drops every value waiting for this subscription, and a lag, without waiting: the next
    // receive sees only what is sent from now on (or Closed).
    void discard_waiting() { position_ = state_->tail(); }

    // Blocks the calling thread up to `limit`; nothing when nothing arrived meanwhile.
    std::optional<Received<T>> recv_blocking_for(std::chrono::nanoseconds limit) {
        return state_->recv_blocking_for(position_, limit);
    }

    // Event: ready when try_recv() has something; it is then in value().
    class Next final : public Event {
      public:
        explicit Next(BroadcastReceiver& receiver) : receiver_(receiver) {}
        bool poll() override {
            value_ = receiver_.try_recv();
            return value_.has_value();
        }
        void arm(const std::shared_ptr<Waker>& w) override {
            waker_ = w;
            receiver_.state_->arm(w);
        }
        void disarm() override { receiver_.state_->disarm(waker_); }
        Received<T>& value() { return *value_; }

      private:
        BroadcastReceiver& receiver_;
        std::optional<Received<T>> value_;
        std::shared_ptr<Waker> waker_;
    };

    Next next() { return Next(*this); }

    asio::awaitable<Received<T>> recv() {
        Next next(*this);
        co_await wait_for(next);
        co_return std::move(next.value());
    }

  private:
    std::shared_ptr<BroadcastState<T>> state_;
    std::uint64_t position_;
};

template <typename T>
class BroadcastSender {
  public:
    // Dropping the sender, or moving another over it, closes the channel it owned.
    explicit BroadcastSender(std::shared_ptr<BroadcastState<T>> state) : state_(std::move(state)) {}

    // Never waits; with no subscription the value is simply not seen by anyone.
    void send(const T& value) { state_->send(value); }

    BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_.shared()); }

  private:
    ChannelEnd<BroadcastState<T>, &BroadcastState<T>::close> state_;
};

template <typename T>
BroadcastSender<T> make_broadcast(std::size_t capacity) {
    return BroadcastSender<T>(std::make_shared<BroadcastState<T>>(capacity));
}

}  // namespace kiv::rt
