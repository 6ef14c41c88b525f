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
#include <cstdint>
#include <deque>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace kiv::rt {

enum class TrySend { Sent, Full, Closed };

// Senders waiting for room, in the order they began to wait. Room for one value wakes one of
// them, not all: with thousands of sends waiting on a full queue, waking all for every value
// taken would cost thousands of wake-ups per value. A sender that was woken and leaves without
// sending (its select was won by another event) hands the wake on while room is left, so room
// never stays unused while a sender sleeps. Every operation costs the same however long the
// line is: a burst of sends may leave tens of thousands waiting.
class SenderLine {
  public:
    void add(const std::shared_ptr<Waker>& waker) {
        waiting_.push_back({waker, next_place_++});
        places_[waker.get()] = {false, std::prev(waiting_.end())};
    }

    // True when the sender had been woken and not yet looked since.
    bool remove(const std::shared_ptr<Waker>& waker) {
        auto found = places_.find(waker.get());
        if (found == places_.end()) {
            return false;
        }
        const auto [woken, entry] = found->second;
        (woken ? woken_ : waiting_).erase(entry);
        places_.erase(found);
        return woken;
    }

    // The sender looked and found no room: the next room wakes it again, in its old place.
    void looked(const std::shared_ptr<Waker>& waker) {
        auto found = places_.find(waker.get());
        if (found == places_.end() || !found->second.woken) {
            return;
        }
        // Woken senders came off the front of the line, so the old place is near the front.
        const auto entry = found->second.entry;
        auto before = waiting_.begin();
        while (before != waiting_.end() && before->place < entry->place) {
            ++before;
        }
        waiting_.splice(before, woken_, entry);
        found->second.woken = false;
    }

    void wake_one() {
        if (waiting_.empty()) {
            return;
        }
        const auto entry = waiting_.begin();
        woken_.splice(woken_.end(), waiting_, entry);
        places_[entry->waker.get()].woken = true;
        entry->waker->wake();
    }

    void wake_all() {
        while (!waiting_.empty()) {
            wake_one();
        }
    }

    bool empty() const { return places_.empty(); }

  private:
    struct Entry {
        std::shared_ptr<Waker> waker;
        std::uint64_t place;  // the order of arrival
    };
    using Entries = std::list<Entry>;
    struct Place {
        bool woken;
        Entries::iterator entry;  // in woken_ or waiting_; list iterators survive splicing
    };

    Entries waiting_;
    Entries woken_;
    std::unordered_map<const Waker*, Place> places_;
    std::uint64_t next_place_ = 0;
};

template <typename T>
class QueueState {
  public:
    explicit QueueState(std::size_t capacity) : capacity_(capacity) {}

    TrySend try_send(T& value) {
        std::lock_guard lock(mutex_);
        return push(value);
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
        senders_.wake_one();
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

    void arm_sender(const std::shared_ptr<Waker>& w) {
        locked([&] { senders_.add(w); });
    }
    void sender_looked(const std::shared_ptr<Waker>& w) {
        locked([&] { senders_.looked(w); });
    }
    // `sent`: the sender leaves having queued its value (so it used the room it was woken for).
    void disarm_sender(const std::shared_ptr<Waker>& w, bool sent) {
        locked([&] {
            if (senders_.remove(w) && !sent && (closed_ || items_.size() < capacity_)) {
                senders_.wake_one();
            }
        });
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
    SenderLine senders_;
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
    class Slot final : public Event {
      public:
        Slot(QueueSender& sender, T& value) : state_(sender.state_), value_(value) {}
        bool poll() override {
            outcome_ = state_->try_send(value_);
            if (outcome_ == TrySend::Full && waker_) {
                state_->sender_looked(waker_);  // back in line for the next room
            }
            return outcome_ != TrySend::Full;
        }
        void arm(const std::shared_ptr<Waker>& w) override {
            waker_ = w;
            state_->arm_sender(w);
        }
        void disarm() override { state_->disarm_sender(waker_, sent()); }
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
