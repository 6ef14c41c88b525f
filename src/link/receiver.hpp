#pragma once
// The receive task: reads every frame on the attached interface through a raw CAN socket of its
// own and broadcasts each classic data frame with an 11-bit identifier as an RxMessage.
// Whatever ends the use of its socket (a read error, a reconnect notice, a Ctrl-C) makes it
// reopen the socket 100 ms later; only a Ctrl-C during that pause ends the task.
#include "link/error.hpp"
#include "link/interface.hpp"
#include "rt/notify.hpp"

#include <linux/can.h>

#include <memory>

namespace kiv {

struct Receiver {
    SharedConnection connection;
    rt::BroadcastSender<RxMessage> tx;
    std::shared_ptr<rt::Notify> reconnect;

    // The task body.
    static asio::awaitable<void> run(Receiver receiver);
    // One socket cycle; always ends with the reason: Io, SocketCan or Close.
    asio::awaitable<CoError> try_run();
};

// What the receive task does with one frame: broadcast a classic 11-bit data frame, or print
// why it is dropped ("EEE not data\n"; "EEE\n" + "EEE RX node data\n" for 29-bit data frames).
void handle_received_frame(const can_frame& frame, rt::BroadcastSender<RxMessage>& tx);

}  // namespace kiv
