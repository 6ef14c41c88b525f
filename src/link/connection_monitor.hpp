#pragma once
// The connection monitor owns the CAN link's configuration: once the named interface exists it
// sets the bit rate when one is wanted and differs, brings the link up, tells the transmit and
// receive tasks to reopen their sockets, then checks every 100 ms that the link's state can still
// be read, and sets everything up again when it cannot. Progress goes to standard output. The
// checks and the pauses between them hold one thread of the blocking pool for as long as the
// state reads; the rest runs on the runtime.
#include "link/interface.hpp"
#include "platform/can_interface.hpp"
#include "rt/notify.hpp"

#include <memory>

namespace kiv {

struct ConnectionMonitor {
    CanOpenInterface interface;  // only its connection record is used
    std::shared_ptr<rt::Notify> tx_reconnect;
    std::shared_ptr<rt::Notify> rx_reconnect;

    // The task body; ends only on a Ctrl-C during one of its 100 ms waits.
    static asio::awaitable<void> run(ConnectionMonitor monitor);
    // One link set-up: bit rate (under the connection record's lock), then bring-up. Every
    // failure is printed and passed over.
    asio::awaitable<void> interface_setup(const platform::CanInterface& can);
};

// The sample point sent with a new bit rate, in tenths of a percent.
inline constexpr std::uint32_t kSamplePoint = 875;

// "Err(<error>)", "Ok(None)" or "Ok(Some(<state>))", as the STATE ERROR line shows a query.
std::string state_result_text(const platform::Result<std::optional<platform::CanState>>& result);

}  // namespace kiv
