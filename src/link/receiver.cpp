#include "link/receiver.hpp"

#include "base/console.hpp"
#include "link/socket_cycle.hpp"
#include "rt/ctrl_c.hpp"
#include "rt/select.hpp"

#include <algorithm>
#include <cerrno>

namespace kiv {

asio::awaitable<void> Receiver::run(Receiver receiver) {
    co_await run_cycles(receiver);
}

asio::awaitable<CoError> Receiver::try_run() {
    auto opened = co_await open_cycle_socket(connection, platform::CanSocket::Role::LinkReceive);
    if (!opened) {
        co_return CoError::io(opened.error());
    }
    CycleSocket cycle = std::move(opened).value();
    // Each turn listens for a Ctrl-C from its own start; the listener is renewed rather than
    // made anew, which would cost a look at the signal handler per frame.
    rt::CtrlC ctrl_c;
    for (;;) {
        ctrl_c.renew();
        auto notice = reconnect->notified();
        auto readable = cycle.readiness->readable();
        co_await rt::select(ctrl_c, notice, readable);
        if (!readable.won()) {
            co_return CoError::close();
        }
        auto frame = cycle.socket.read();
        if (!frame) {
            if (frame.error().code == EAGAIN || frame.error().code == EINTR) {
                continue;  // readiness without a frame for us; wait again
            }
            co_return CoError::socket_can(frame.error());
        }
        handle_received_frame(frame.value(), tx);
    }
}

void handle_received_frame(const can_frame& frame, rt::BroadcastSender<RxMessage>& tx) {
    if (frame.can_id & (CAN_RTR_FLAG | CAN_ERR_FLAG)) {
        print_stderr("EEE not data\n");
        return;
    }
    if (frame.can_id & CAN_EFF_FLAG) {
        print_stderr("EEE\n");
        print_stderr("EEE RX node data\n");
        return;
    }
    RxMessage message;
    message.cob_id = static_cast<std::uint16_t>(frame.can_id & CAN_SFF_MASK);
    // A length code above 8 cannot come from a classic frame; never trust it past the buffer.
    message.len = std::min<std::uint8_t>(frame.len, CAN_MAX_DLEN);
    std::copy_n(frame.data, message.len, message.data.begin());
    tx.send(message);
}

}  // namespace kiv
