#pragma once
// The handle on a running CAN network. Every component that talks to the bus holds a copy of its
// own (made by clone()): copies share the connection record and the transmit queue, and each has
// its own subscription to the receive broadcast and its own table of the same SDO clients.
#include "link/co_result.hpp"
#include "link/message.hpp"
#include "link/tx_packet.hpp"
#include "platform/can_network.hpp"
#include "rt/broadcast.hpp"
#include "rt/mutex.hpp"
#include "rt/queue.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace kiv {

// One node's SDO client behind its mutex. It is defined with the client, a layer up: the handle
// only carries the table, and an incomplete class is all that copying the table needs.
class LockedSdoClient;

// The wanted attachment; never changed after the start.
struct Connection {
    std::string name;                      // interface name, as the caller gave it
    std::optional<std::uint32_t> bitrate;  // absent: leave the interface's bit timing alone
    platform::CanNetwork network;          // where the interface is, chosen when the link started
};

using SharedConnection = std::shared_ptr<rt::Mutex<Connection>>;
using TxQueueSender = rt::QueueSender<TxPacket>;
using TxQueueReceiver = rt::QueueReceiver<TxPacket>;
using RxSubscription = rt::BroadcastReceiver<RxMessage>;
using SdoClientTable = std::map<std::uint8_t, std::shared_ptr<LockedSdoClient>>;

// Capacity of the transmit queue and of the receive broadcast.
inline constexpr std::size_t kChannelCapacity = 128;
// How long every producer waits for room in the transmit queue.
inline constexpr std::chrono::milliseconds kSendTimeout{20};

class CanOpenInterface {
  public:
    CanOpenInterface(SharedConnection connection, TxQueueSender tx, RxSubscription rx);

    // Same connection and queue; a new subscription starting at the broadcast's current end; a
    // new table holding the clients this one holds now.
    CanOpenInterface clone() const;

    // Queues `packet`, waiting at most `limit` for room. A full queue after the limit or a
    // closed queue loses the packet and gives TxPackerTimeout.
    asio::awaitable<CoResult<void>> send(TxPacket packet,
                                         std::chrono::nanoseconds limit = kSendTimeout);

    const SharedConnection& connection() const { return connection_; }
    TxQueueSender& tx() { return tx_; }
    RxSubscription& rx() { return rx_; }
    SdoClientTable& sdo_clients() { return sdo_clients_; }
    const SdoClientTable& sdo_clients() const { return sdo_clients_; }

  private:
    SharedConnection connection_;
    TxQueueSender tx_;
    RxSubscription rx_;
    SdoClientTable sdo_clients_;
};

}  // namespace kiv
