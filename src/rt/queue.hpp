#pragma once
// Bounded multi-producer, single-consumer FIFO queue. Senders are handles that may be copied
// freely; the one Receiver owns the consuming side, and dropping it closes the queue: the
// values still in it are dropped and every later send fails at once.
#include "rt/channel_end.hpp"
#include "rt/event.hpp"
#include "rt/select.hpp"
#include "rt/sleep.hpp"
#include "rt/wakers.hpp"

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kiv::rt {

enum class TrySend { Sent, Full, Closed };

// A sender waiting for room with its value. While it waits, room that comes is handed to it at
// once: the receiver moves the value into the queue under the queue's lock and then wakes the
// sender, which only learns that it was sent. So the queue refills as fast as it drains, however
// long the woken sender takes to run again (with thousands of sends waiting behind it on the
// worker), and a value taken from the receiver's side never waits for its sender's turn.
template <typename T>
struct SendOffer {
    T* value = nullptr;
    // Past it the sender is out of time: room is not handed to it any more.
    Clock::time_point deadline = Clock::time_point::max();
    std::shared_ptr<Waker> waker;
    // Set under the queue's lock when the value went into the queue; read by the sender.
    std::atomic<bool> taken{false};
    // The line's links (intrusive: waiting costs no allocation).
    SendOffer* previous = nullptr;
    SendOffer* next = nullptr;
    bool in_line = false;
};

// Senders waiting for room, in the order they began to wait; each operation costs the same
// however long the line is (a burst of sends may leave tens of thousands waiting).
template <typename T>
class SenderLine {
  public:
    using Offer = SendOffer<T>;

    void add(Offer& offer) {
        offer.previous = last_;
        offer.next = nullptr;
        (last_ ? last_->next : first_) = &offer;
        last_ = &offer;
        offer.in_line = true;
    }

    void remove(Offer& offer) {
        if (!offer.in_line) {
            return;
        }
        (offer.previous ? offer.previous->next : first_) = offer.next;
        (offer.next ? offer.next->previous : last_) = offer.previous;
        offer.previous = offer.next = nullptr;
        offer.in_line = false;
    }

    // Moves the values of the first senders still in time into `items` while it holds fewer
    // than `capacity`, and wakes them. A sender out of time leaves the line without its value
    // taken: its own timer ends its wait.
    void hand_over(std::deque<T>& items, std::size_t capacity) {
        if (first_ == nullptr || items.size() >= capacity) {
            return;
        }
        const auto now = Clock::now();
        while (first_ != nullptr && items.size() < capacity) {
            Offer& offer = *first_;
            remove(offer);
            if (offer.deadline <= now) {
                continue;
            }
            items.push_back(std::move(*offer.value));
            offer.taken.store(true, std::memory_order_release);
            offer.waker->wake();
        }
    }

    void wake_all() {
        while (first_ != nullptr) {
            Offer& offer = *first_;
            remove(offer);
            offer.waker->wake();
        }
    }

    bool empty() const { return first_ == nullptr; }

  private:
    Offer* first_ = nullptr;
    Offer* last_ = nullptr;
};

template <typename T>
class QueueState {
  public:
    explicit QueueState(std::size_t capacity) : capacity_(capacity) {}

    TrySend try_send(T& value) {
        std::lock_guard lock(mutex_);
        return push(value);
    }

    // A waiting sender's look: Sent when its value was taken from the line or goes in now (then
    // it leaves the line in the same step, so room can never take the value a second time).
    TrySend poll_offer(SendOffer<T>& offer) {
        std::lock_guard lock(mutex_);
        if (offer.taken.load(std::memory_order_relaxed)) {
            return TrySend::Sent;
        }
        const TrySend outcome = push(*offer.value);
        if (outcome == TrySend::Sent) {
            senders_.remove(offer);
        }
        return outcome;
    }

    // As try_send, but Full while senders wait in line: the value does not overtake them.
    TrySend try_send_behind_waiting(T& value) {
        std::lock_guard lock(mutex_);
        return senders_.empty() ? push(value) : TrySend::Full;
    }

    std::optional<T> try_recv() {
        std::lock_guard lock(mutex_);
        if (items_.empty()) {
            return std::nullopt;
        }
        T value = std::move(items_.front());
        items_.pop_front();
        senders_.hand_over(items_, capacity_);
        return value;
    }

    void close() {
        std::deque<T> dropped;
        std::lock_guard lock(mutex_);
        closed_ = true;
        dropped.swap(items_);
        senders_.wake_all();
    }

    std::size_t size() {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

    // A waiting sender joins the line; room that comes while it is there takes its value.
    void arm_sender(SendOffer<T>& offer) {
        locked([&] {
            if (!closed_) {
                senders_.add(offer);
            }
        });
    }
    void disarm_sender(SendOffer<T>& offer) {
        locked([&] { senders_.remove(offer); });
    }
    void arm_receiver(const std::shared_ptr<Waker>& w) {
        locked([&] { receiver_wakers_.add(w); });
    }
    void disarm_receiver(const std::shared_ptr<Waker>& w) {
        locked([&] { receiver_wakers_.remove(w); });
    }

  private:
    TrySend push(T& value) {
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

    template <typename F>
    void locked(F&& f) {
        std::lock_guard lock(mutex_);
        f();
    }

    const std::size_t capacity_;
    std::mutex mutex_;
    std::deque<T> items_;
    bool closed_ = false;
    SenderLine<T> senders_;
    WakerList receiver_wakers_;
};

template <typename T>
class QueueSender {
  public:
    explicit QueueSender(std::shared_ptr<QueueState<T>> state) : state_(std::move(state)) {}

    // Queues `value` at once when there is room (then moves from it).
    TrySend try_send(T& value) { return state_->try_send(value); }

    // Queues `value` at once when there is room and no sender is waiting for room.
    TrySend try_send_behind_waiting(T& value) { return state_->try_send_behind_waiting(value); }

    // Event: ready when `value` was queued (moved from) or the queue is closed (`value` kept).
    // While armed it waits in the senders' line, where room that comes takes the value at once
    // (the select then must let it win, see Event::taken); past `deadline` room is no longer
    // handed to it.
    class Slot final : public Event {
      public:
        Slot(QueueSender& sender, T& value, Clock::time_point deadline = Clock::time_point::max())
            : state_(sender.state_), value_(value) {
            offer_.value = &value_;
            offer_.deadline = deadline;
        }
        bool poll() override {
            outcome_ = state_->poll_offer(offer_);
            return outcome_ != TrySend::Full;
        }
        void arm(const std::shared_ptr<Waker>& w) override {
            offer_.waker = w;
            state_->arm_sender(offer_);
        }
        void disarm() override { state_->disarm_sender(offer_); }
        bool taken() const override { return offer_.taken.load(std::memory_order_acquire); }
        bool sent() const { return outcome_ == TrySend::Sent; }

      private:
        std::shared_ptr<QueueState<T>> state_;
        T& value_;
        TrySend outcome_ = TrySend::Full;
        SendOffer<T> offer_;
    };

    // Queues `value`, waiting at most `limit` for room. Returns nothing when queued; hands the
    // value back when the time ran out or the queue is closed.
    asio::awaitable<std::optional<T>> send_timeout(T value, Clock::duration limit);

  private:
    std::shared_ptr<QueueState<T>> state_;
};

// How a send within a time limit ended.
enum class SendEnd { Sent, TimedOut, Closed, Interrupted };

// Queues `value` on `tx` (moving from it only when sent), waiting at most `limit` for room; a
// Ctrl-C listener (or any event) given as `interrupt` ends the wait when it comes first. Room
// that frees past the deadline is not taken.
template <typename T>
asio::awaitable<SendEnd> send_within(QueueSender<T>& tx, T& value, Clock::duration limit,
                                     Event* interrupt = nullptr) {
    Sleep no_room(limit);
    typename QueueSender<T>::Slot room(tx, value, no_room.deadline());
    if (interrupt != nullptr) {
        co_await select(*interrupt, room, no_room);
    } else {
        co_await select(room, no_room);
    }
    if (room.won()) {
        co_return room.sent() ? SendEnd::Sent : SendEnd::Closed;
    }
    co_return no_room.won() ? SendEnd::TimedOut : SendEnd::Interrupted;
}

template <typename T>
asio::awaitable<std::optional<T>> QueueSender<T>::send_timeout(T value, Clock::duration limit) {
    const SendEnd end = co_await send_within(*this, value, limit);
    if (end == SendEnd::Sent) {
        co_return std::nullopt;
    }
    co_return std::optional<T>(std::move(value));
}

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
