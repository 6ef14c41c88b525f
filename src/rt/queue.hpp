#pragma once
// Bounded multi-producer, single-consumer FIFO queue. Senders are handles that may be copied
// freely; the one Receiver owns the consuming side, and dropping it closes the queue: the
// values still in it are dropped and every later send fails at once.
#include "rt/channel_end.hpp"
#include "rt/event.hpp"
#include "rt/select.hpp"
#include "rt/sleep.hpp"
#include "rt/wakers.hpp"

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kiv::rt {

enum class TrySend { Sent, Full, Closed };

template <typename T>
class QueueState {
  public:
    explicit QueueState(std::size_t capacity) : capacity_(capacity) {}

    TrySend try_send(T& value) {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return TrySend::Closed;
        }
        if (items_.size() >= capacity_) {
            return TrySend::Full;
        }
        items_.push_back(std::move(value));
        receiver_wakers_.wake_all();
        return TrySend::Sent;
    }

    std::optional<T> try_recv() {
        std::lock_guard lock(mutex_);
        if (items_.empty()) {
            return std::nullopt;
        }
        T value = std::move(items_.front());
        items_.pop_front();
        sender_wakers_.wake_all();
        return value;
    }

    void close() {
        std::deque<T> dropped;
        std::lock_guard lock(mutex_);
        closed_ = true;
        dropped.swap(items_);
        sender_wakers_.wake_all();
    }

    std::size_t size() {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

    void arm_sender(const std::shared_ptr<Waker>& w) {
        locked([&] { sender_wakers_.add(w); });
    }
    void disarm_sender(const std::shared_ptr<Waker>& w) {
        locked([&] { sender_wakers_.remove(w); });
    }
    void arm_receiver(const std::shared_ptr<Waker>& w) {
        locked([&] { receiver_wakers_.add(w); });
    }
    void disarm_receiver(const std::shared_ptr<Waker>& w) {
        locked([&] { receiver_wakers_.remove(w); });
    }

  private:
    template <typename F>
    void locked(F&& f) {
        std::lock_guard lock(mutex_);
        f();
    }

    const std::size_t capacity_;
    std::mutex mutex_;
    std::deque<T> items_;
    bool closed_ = false;
    WakerList sender_wakers_;
    WakerList receiver_wakers_;
};

template <typename T>
class QueueSender {
  public:
    explicit QueueSender(std::shared_ptr<QueueState<T>> state) : state_(std::move(state)) {}

    // Queues `value` at once when there is room (then moves from it).
    TrySend try_send(T& value) { return state_->try_send(value); }

    // Event: ready when `value` was queued (moved from) or the queue is closed (`value` kept).
    class Slot final : public Event {
      public:
        Slot(QueueSender& sender, T& value) : state_(sender.state_), value_(value) {}
        bool poll() override {
            outcome_ = state_->try_send(value_);
            return outcome_ != TrySend::Full;
        }
        void arm(const std::shared_ptr<Waker>& w) override {
            waker_ = w;
            state_->arm_sender(w);
        }
        void disarm() override { state_->disarm_sender(waker_); }
        bool sent() const { return outcome_ == TrySend::Sent; }

      private:
        std::shared_ptr<QueueState<T>> state_;
        T& value_;
        TrySend outcome_ = TrySend::Full;
        std::shared_ptr<Waker> waker_;
    };

    // Queues `value`, waiting at most `limit` for room. Returns nothing when queued; hands the
    // value back when the time ran out or the queue is closed.
    asio::awaitable<std::optional<T>> send_timeout(T value, Clock::duration limit) {
        Slot slot(*this, value);
        Sleep timer(limit);
        const std::size_t won = co_await select(slot, timer);
        if (won == 0 && slot.sent()) {
            co_return std::nullopt;
        }
        co_return std::optional<T>(std::move(value));
    }

  private:
    std::shared_ptr<QueueState<T>> state_;
};

template <typename T>
class QueueReceiver {
  public:
    // Dropping the receiver, or moving another over it, closes the queue it owned.
    explicit QueueReceiver(std::shared_ptr<QueueState<T>> state) : state_(std::move(state)) {}

    std::optional<T> try_recv() { return state_->try_recv(); }
    std::size_t size() { return state_->size(); }

    // Event: ready when a value was taken; the value is then in value().
    class Next final : public Event {
      public:
        explicit Next(QueueReceiver& receiver) : state_(receiver.state_.shared()) {}
        bool poll() override {
            value_ = state_->try_recv();
            return value_.has_value();
        }
        void arm(const std::shared_ptr<Waker>& w) override {
            waker_ = w;
            state_->arm_receiver(w);
        }
        void disarm() override { state_->disarm_receiver(waker_); }
        T& value() { return *value_; }

      private:
        std::shared_ptr<QueueState<T>> state_;
        std::optional<T> value_;
        std::shared_ptr<Waker> waker_;
    };

    Next next() { return Next(*this); }

    // The next value, waiting as long as it takes.
    asio::awaitable<T> recv() {
        Next next(*this);
        co_await wait_for(next);
        co_return std::move(next.value());
    }

  private:
    ChannelEnd<QueueState<T>, &QueueState<T>::close> state_;
};

template <typename T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(std::size_t capacity) {
    auto state = std::make_shared<QueueState<T>>(capacity);
    return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

}  // namespace kiv::rt
