/*
 * Builds the shared connection record, the receive broadcast and the transmit queue, hands them to
 * the receive task, the transmit task and the connection monitor, and spawns all three.
 */
#include "link/start.hpp"

#include "link/connection_monitor.hpp"
#include "link/receiver.hpp"
#include "link/transmitter.hpp"

namespace kiv::canopen {

std::pair<CanOpenInterface, JoinHandles> start_link(std::string name,
                                                    std::optional<std::uint32_t> bitrate,
                                                    platform::CanNetwork network) {
    auto connection = std::make_shared<rt::Mutex<Connection>>(
        Connection{std::move(name), bitrate, std::move(network)});
    // The monitor holds this notice and the transmit task's one, one for each socket task.
    auto rx_reconnect = std::make_shared<rt::Notify>();
    auto broadcast = rt::make_broadcast<RxMessage>(kChannelCapacity);
    // Made before any task runs, so the returned interface sees every frame ever broadcast.
    auto first_subscription = broadcast.subscribe();
    Receiver receiver{connection, std::move(broadcast), rx_reconnect};

    auto [queue_tx, queue_rx] = rt::make_queue<TxPacket>(kChannelCapacity);
    auto tx_reconnect = std::make_shared<rt::Notify>();
    // The transmitter also holds a sender, so the queue stays open even when every interface copy
    // is gone.
    Transmitter transmitter{std::move(queue_rx), connection, tx_reconnect, queue_tx};

    CanOpenInterface interface(connection, queue_tx, std::move(first_subscription));
    // The monitor's own clone gives it a subscription and a table apart from the returned
    // interface's.
    ConnectionMonitor monitor{interface.clone(), tx_reconnect, rx_reconnect};

    JoinHandles handles{{
        rt::spawn(Receiver::run(std::move(receiver))),
        rt::spawn(Transmitter::run(std::move(transmitter))),
        rt::spawn(ConnectionMonitor::run(std::move(monitor))),
    }};
    return {std::move(interface), std::move(handles)};
}

}  // namespace kiv::canopen
