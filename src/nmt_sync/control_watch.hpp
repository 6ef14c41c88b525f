#pragma once
// Both ends of a periodic producer's control channel (NMT master, SYNC producer). The sending
// side is what the producer's server handle holds; the reading side adds to the watch receiver
// what both producers need: every wait reports whether the channel is still open, so a producer
// whose owner has gone ends instead of sending once more or spinning.
#include "rt/duration.hpp"
#include "rt/runtime.hpp"
#include "rt/select.hpp"
#include "rt/sleep.hpp"
#include "rt/watch.hpp"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <optional>
#include <utility>

namespace kiv {

// The sending side as a server handle holds it. A moved-from handle holds no channel and
// publishes nowhere; moving another over it closes the channel it held, so its task ends.
template <typename T>
class ControlSender {
  public:
    // Makes the channel with `initial` and spawns `start_task(receiver)`, the producer's
    // detached task.
    template <typename StartTask>
    static ControlSender spawn(T initial, StartTask start_task) {
        auto [sender, receiver] = rt::make_watch(std::move(initial));
        rt::spawn(start_task(std::move(receiver)));
        return ControlSender(std::move(sender));
    }

    ControlSender(ControlSender&& other) noexcept
        : sender_(std::exchange(other.sender_, std::nullopt)) {}
    ControlSender& operator=(ControlSender&& other) noexcept {
        if (this != &other) {
            sender_ = std::exchange(other.sender_, std::nullopt);
        }
        return *this;
    }

    // Every call is a change for the task, even with the value it already has. Never waits.
    void publish(T value) {
        // Refused only when the task has gone, and then nobody is left to tell.
        const bool delivered = sender_ && sender_->send(std::move(value));
        static_cast<void>(delivered);
    }

  private:
    explicit ControlSender(rt::WatchSender<T> sender) : sender_(std::move(sender)) {}

    std::optional<rt::WatchSender<T>> sender_;
};

template <typename T>
class ControlWatch {
  public:
    explicit ControlWatch(rt::WatchReceiver<T> receiver) : receiver_(std::move(receiver)) {}

    // The current value, without marking it seen.
    T read() const { return receiver_.borrow(); }

    // Waits for a change. False when the channel has closed by the time the wait ends.
    asio::awaitable<bool> changed() {
        if (!take_noticed()) {
            const rt::Change change = co_await receiver_.changed();
            if (change == rt::Change::Closed) {
                co_return false;
            }
        }
        co_return still_open();
    }

    // Waits until `period` has passed or a change arrives, whichever comes first; a timer
    // that wins leaves the change unseen. False when the channel has closed by the time the
    // wait ends.
    asio::awaitable<bool> elapsed_or_changed(rt::Duration period) {
        if (!take_noticed()) {
            rt::Sleep timer(period);
            auto change = receiver_.changed_event();
            co_await rt::select(timer, change);
            if (change.won() && change.change() == rt::Change::Closed) {
                co_return false;
            }
        }
        co_return still_open();
    }

  private:
    // A change noticed by still_open() ends the next wait at once, as it would have unseen.
    bool take_noticed() { return std::exchange(noticed_, false); }

    // Looks once, without waiting, whether the sender has gone. The look cannot tell a close
    // from a new publication without taking the publication, so one found here is remembered.
    bool still_open() {
        auto probe = receiver_.changed_event();
        if (!probe.poll()) {
            return true;
        }
        if (probe.change() == rt::Change::Closed) {
            return false;
        }
        noticed_ = true;
        return true;
    }

    rt::WatchReceiver<T> receiver_;
    bool noticed_ = false;
};

// Lets the runtime's other work run before the caller goes on. A producer with period 0 whose
// waits and sends all complete at once would otherwise never suspend and hold its worker thread.
inline asio::awaitable<void> yield_to_runtime() {
    auto executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, asio::use_awaitable);
}

}  // namespace kiv
