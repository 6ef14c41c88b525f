/*
 * Runs a SYNC producer as a spawned task steered through a watch channel. The Server handle sends
 * periods to it; the task sends one SYNC frame per period and idles while the period is empty.
 * Closing the handle's sender ends the task at its next wait.
 */
#include "sync.hpp"

#include "control_watch.hpp"
#include "rt/runtime.hpp"

namespace kiv::sync {

Server Server::start(CanOpenInterface interface) {
    // The watch starts with an empty Period, so the task waits for the first set_period before it
    // sends anything.
    auto [sender, receiver] = rt::make_watch(Period{});
    rt::spawn(task(std::move(interface), std::move(receiver)));
    return Server(std::move(sender));
}

Server::Server(Server&& other) noexcept : control_(std::move(other.control_)) {
    // Reset so that the moved-from handle holds no sender and cannot send on the channel.
    other.control_.reset();
}

Server& Server::operator=(Server&& other) noexcept {
    if (this != &other) {
        control_.reset();  // closes our channel, so its task ends
        control_ = std::move(other.control_);
        other.control_.reset();
    }
    return *this;
}

void Server::set_period(Period period) {
    // Refused only when the task has gone, and then nobody is left to tell.
    const bool delivered = control_ && control_->send(period);
    static_cast<void>(delivered);
}

asio::awaitable<void> Server::task(CanOpenInterface interface, rt::WatchReceiver<Period> control) {
    ControlWatch<Period> watch(std::move(control));
    for (;;) {
        // Read anew in each round, so a new period applies from the next frame on.
        const Period now = watch.read();
        if (!now) {
            const bool open = co_await watch.changed();
            if (!open) {
                co_return;
            }
            continue;
        }
        auto sent = co_await send_sync(interface);
        static_cast<void>(sent);  // a lost frame costs only this cycle
        const bool open = co_await watch.elapsed_or_changed(*now);
        if (!open) {
            co_return;
        }
        // Hands the thread to other tasks before the next frame is sent.
        co_await yield_to_runtime();
    }
}

asio::awaitable<CoResult<void>> send_sync(CanOpenInterface& interface) {
    co_return co_await interface.send(TxPacket{kCobId, {}}, kSendTimeout);
}

}  // namespace kiv::sync
