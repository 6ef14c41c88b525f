#pragma once
// The reading side of a periodic producer's control channel (NMT master, SYNC producer). Adds
// to the watch receiver what both producers need: every wait reports whether the channel is
// still open, so a producer whose owner has gone ends instead of sending once more or spinning.
#include "rt/duration.hpp"
#include "rt/select.hpp"
#include "rt/sleep.hpp"
#include "rt/watch.hpp"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <utility>

namespace kiv {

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
            const std::size_t won = co_await rt::select(timer, change);
            if (won == 1 && change.change() == rt::Change::Closed) {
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
