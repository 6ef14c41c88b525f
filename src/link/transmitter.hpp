#pragma once
// The transmit task: the one that writes the queued packets to the CAN socket.
#include "link/error.hpp"
#include "link/tx_packet.hpp"
#include "rt/mutex.hpp"
#include "rt/notify.hpp"
#include "rt/queue.hpp"

#include <linux/can.h>

#include <cstdint>
#include <memory>
#include <optional>

namespace kiv {

struct Connection;

// The only reader of the transmit queue and the only writer of CAN frames. Each socket cycle
// opens a socket of its own and writes every packet whose COB-ID is below 0x800 and whose data
// fit a classic frame. A reconnect notice, a Ctrl-C, a failed opening, an oversized packet or a
// failed write ends the cycle; the next one opens 100 ms later. Only a Ctrl-C during that pause
// ends the task, and with it the queue.
struct Transmitter {
    rt::QueueReceiver<TxPacket> rx;
    std::shared_ptr<rt::Mutex<Connection>> connection;
    std::shared_ptr<rt::Notify> reconnect;
    // Held, never used: while the task lives, the queue always has a sender.
    rt::QueueSender<TxPacket> tx;

    // The task body.
    static asio::awaitable<void> run(Transmitter transmitter);
    // One socket cycle; always ends with the reason: Io, FrameError or Close.
    asio::awaitable<CoError> try_run();
};

// The classic frame for `packet`, or nothing when it has more than 8 data bytes.
std::optional<can_frame> build_frame(const TxPacket& packet);

}  // namespace kiv
