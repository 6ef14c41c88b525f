#pragma once
// Watch channel: one value slot with a version, one Sender (dropping it closes the channel) and
// one Receiver that remembers the version it has seen. borrow() copies the value out without
// marking it seen; changed() completes at once while the current version is unseen (marking it
// seen), otherwise at the next publication, and reports Closed once the Sender is gone.
#include "rt/channel_end.hpp"
#include "rt/event.hpp"
#include "rt/select.hpp"
#include "rt/wakers.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace kiv::rt {

enum class Change { Changed, Closed };

template <typename T>
class WatchState {
  public:
    explicit WatchState(T initial) : value_(std::move(initial)) {}

    bool publish(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
        ++version_;
        wakers_.wake_all();
        return receiver_alive_;
    }
    T borrow() {
        std::lock_guard lock(mutex_);
        return value_;
    }
    // Ready when the version differs from `seen` (marks it seen) or the sender is gone.
    bool poll_change(std::uint64_t& seen, Change& change) {
        std::lock_guard lock(mutex_);
        if (version_ != seen) {
            seen = version_;
            change = Change::Changed;
            return true;
        }
        if (!sender_alive_) {
            change = Change::Closed;
            return true;
        }
        return false;
    }
    void close_sender() {
        std::lock_guard lock(mutex_);
        sender_alive_ = false;
        wakers_.wake_all();
    }
    void close_receiver() {
        std::lock_guard lock(mutex_);
        receiver_alive_ = false;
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
    std::mutex mutex_;
    T value_;
    std::uint64_t version_ = 0;
    bool sender_alive_ = true;
    bool receiver_alive_ = true;
    WakerList wakers_;
};

template <typename T>
class WatchSender {
  public:
    // Dropping the sender, or moving another over it, closes the channel it owned.
    explicit WatchSender(std::shared_ptr<WatchState<T>> state) : state_(std::move(state)) {}
    // Publishes a new version, even when the value is equal to the old one. False when the
    // receiver is gone (the value is stored all the same).
    bool send(T value) { return state_->publish(std::move(value)); }

  private:
    ChannelEnd<WatchState<T>, &WatchState<T>::close_sender> state_;
};

template <typename T>
class WatchReceiver {
  public:
    // Dropping the receiver, or moving another over it, closes its side of the channel it owned.
    explicit WatchReceiver(std::shared_ptr<WatchState<T>> state) : state_(std::move(state)) {}

    T borrow() const { return state_->borrow(); }

    class Changed final : public Event {
      public:
        explicit Changed(WatchReceiver& receiver) : receiver_(receiver) {}
        bool poll() override { return receiver_.state_->poll_change(receiver_.seen_, change_); }
        void arm(const std::shared_ptr<Waker>& w) override {
            waker_ = w;
            receiver_.state_->arm(w);
        }
        void disarm() override { receiver_.state_->disarm(waker_); }
        Change change() const { return change_; }

      private:
        WatchReceiver& receiver_;
        Change change_ = Change::Changed;
        std::shared_ptr<Waker> waker_;
    };

    Changed changed_event() { return Changed(*this); }

    asio::awaitable<Change> changed() {
        Changed event(*this);
        co_await wait_for(event);
        co_return event.change();
    }

  private:
    ChannelEnd<WatchState<T>, &WatchState<T>::close_receiver> state_;
    std::uint64_t seen_ = 0;
};

// The initial value counts as seen.
template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
    auto state = std::make_shared<WatchState<T>>(std::move(initial));
    return {WatchSender<T>(state), WatchReceiver<T>(state)};
}

}  // namespace kiv::rt
