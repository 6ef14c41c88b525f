/*
 * Sends NMT module-control frames, either once through send_command or repeatedly from a detached
 * task that follows the latest Control the Server handle publishes. start spawns the task with a
 * default Control, whose zero command keeps it idle. set_command_period publishes the specifier
 * and node id as two bytes, and each cycle the task reads them, waits, then sends exactly those
 * bytes. The published Control is the only state the handle and the task share.
 */
#include "nmt_sync/nmt.hpp"

#include "rt/runtime.hpp"

namespace kiv {

std::string to_string(NmtCmd cmd) {
    switch (cmd) {
        case NmtCmd::StartRemoteNode:
            return "NmtCmd.StartRemoteNode";
        case NmtCmd::StopRemoteNode:
            return "NmtCmd.StopRemoteNode";
        case NmtCmd::EnterPreOperational:
            return "NmtCmd.EnterPreOperational";
        case NmtCmd::ResetNode:
            return "NmtCmd.ResetNode";
        case NmtCmd::ResetCommunication:
            return "NmtCmd.ResetCommunication";
    }
    // Reached only for a value that is none of the five enumerators; e.g. NmtCmd 0x03 gives
    // "NmtCmd(3)".
    return "NmtCmd(" + std::to_string(static_cast<unsigned>(cmd)) + ")";
}

namespace nmt {

std::string to_string(const Control& control) {
    return "Control { period: Duration { secs: " + std::to_string(control.period.secs) +
           ", nanos: " + std::to_string(control.period.nanos) + " }, command: [" +
           std::to_string(control.command[0]) + ", " + std::to_string(control.command[1]) + "] }";
}

Server Server::start(CanOpenInterface interface) {
    return Server(
        ControlSender<Control>::spawn(Control{}, [&](rt::WatchReceiver<Control> receiver) {
            return task(std::move(interface), std::move(receiver));
        }));
}

void Server::set_command_period(rt::Duration period, std::optional<NmtCmd> cmd,
                                std::uint8_t node_id) {
    // A command of {0, 0} is what has_command reads as idle, so passing no cmd stops the
    // repetition while still publishing the period.
    Control control{period, {0, 0}};
    if (cmd) {
        // The node id is stored only together with a command; e.g. StartRemoteNode for node 5
        // gives {0x01, 5}.
        control.command = {static_cast<std::uint8_t>(*cmd), node_id};
    }
    control_.publish(control);
}

asio::awaitable<void> Server::task(CanOpenInterface interface, rt::WatchReceiver<Control> control) {
    ControlWatch<Control> watch(std::move(control));
    for (;;) {
        const Control now = watch.read();
        // With no command there is nothing to time: sleep until any publish, and end when changed
        // reports the channel closed.
        if (!now.has_command()) {
            const bool open = co_await watch.changed();
            if (!open) {
                co_return;
            }
            continue;
        }
        // Whatever ends the wait, the command read before it goes out: a change takes effect
        // from the next cycle.
        const bool open = co_await watch.elapsed_or_changed(now.period);
        if (!open) {
            co_return;
        }
        auto sent =
            co_await send_command(interface, static_cast<NmtCmd>(now.command[0]), now.command[1]);
        static_cast<void>(sent);  // a lost frame costs only this cycle
        co_await yield_to_runtime();
    }
}

asio::awaitable<CoResult<void>> send_command(CanOpenInterface& interface, NmtCmd cmd,
                                             std::uint8_t node_id) {
    // The frame data is exactly these two bytes; e.g. ResetNode for node 3 gives {0x81, 0x03} on
    // COB-ID 0.
    const std::array<std::uint8_t, 2> data{static_cast<std::uint8_t>(cmd), node_id};
    co_return co_await interface.send(TxPacket::make(kCobId, data), kSendTimeout);
}

}  // namespace nmt
}  // namespace kiv
