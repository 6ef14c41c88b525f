/*
 * Sends SYNC frames, once through send_sync or repeatedly from a detached task that follows the
 * latest Period the Server handle publishes. start spawns the task with an empty Period, so it
 * idles until set_period publishes one.
 */
#include "nmt_sync/sync.hpp"

#include "rt/runtime.hpp"

namespace kiv::sync {

Server Server::start(CanOpenInterface interface) {
    return Server(ControlSender<Period>::spawn(Period{}, [&](rt::WatchReceiver<Period> receiver) {
        return task(std::move(interface), std::move(receiver));
    }));
}

void Server::set_period(Period period) {
    control_.publish(period);
}

asio::awaitable<void> Server::task(CanOpenInterface interface, rt::WatchReceiver<Period> control) {
    ControlWatch<Period> watch(std::move(control));
    for (;;) {
        const Period now = watch.read();
        if (!now) {
            const bool open = co_await watch.changed();
            if (!open) {
                co_return;
            }
            continue;
        }
        // The frame goes out before the wait, so a newly published period sends a SYNC at once and
        // then counts the period from it.
        auto sent = co_await send_sync(interface);
        static_cast<void>(sent);  // a lost frame costs only this cycle
        const bool open = co_await watch.elapsed_or_changed(*now);
        if (!open) {
            co_return;
        }
        co_await yield_to_runtime();
    }
}

asio::awaitable<CoResult<void>> send_sync(CanOpenInterface& interface) {
    // The data is empty because this SYNC carries no counter byte.
    co_return co_await interface.send(TxPacket{kCobId, {}}, kSendTimeout);
}

}  // namespace kiv::sync
