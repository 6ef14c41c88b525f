#pragma once
// NMT master: module-control commands (COB-ID 0x000, two bytes: command specifier, node id),
// sent once on request or repeated at a period by a detached task steered through a watch
// channel whose sending side is the nmt::Server handle.
#include "link/co_result.hpp"
#include "link/interface.hpp"
#include "nmt_sync/control_watch.hpp"
#include "rt/duration.hpp"
#include "rt/watch.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace kiv {

// The NMT command specifiers. None is 0: a command byte of 0 means "no command".
enum class NmtCmd : std::uint8_t {
    StartRemoteNode = 0x01,
    StopRemoteNode = 0x02,
    EnterPreOperational = 0x80,
    ResetNode = 0x81,
    ResetCommunication = 0x82,
};

// "NmtCmd.StartRemoteNode"
std::string to_string(NmtCmd cmd);

namespace nmt {

inline constexpr std::uint16_t kCobId = 0x000;

// What the periodic task repeats, and how often.
struct Control {
    rt::Duration period = rt::Duration::max();
    // Command specifier, then node id. A specifier of 0 means no command (the node id is then
    // ignored).
    std::array<std::uint8_t, 2> command{0, 0};

    bool has_command() const { return command[0] != 0; }

    friend bool operator==(const Control&, const Control&) = default;
};

// "Control { period: Duration { secs: 0, nanos: 100000000 }, command: [1, 5] }"
std::string to_string(const Control& control);

// Owns the sending side of the control channel; dropping it closes the channel, and the task
// then ends without a further frame.
class Server {
  public:
    // Spawns the detached task with `interface` and returns its handle. Any thread.
    static Server start(CanOpenInterface interface);

    // Publishes a new setting: `cmd` for `node_id` every `period`, or no command. Every call is
    // a change for the task, even with the value it already has. Never waits; any thread.
    void set_command_period(rt::Duration period, std::optional<NmtCmd> cmd, std::uint8_t node_id);

    // The periodic loop. Idle while there is no command; otherwise waits `period` or a change,
    // whichever comes first, then sends the command read before the wait. A failed send costs
    // only that frame. Ends once the channel has closed.
    static asio::awaitable<void> task(CanOpenInterface interface,
                                      rt::WatchReceiver<Control> control);

    // A moved-from handle holds no channel; publishing through it does nothing. Moving another
    // handle over one closes the channel it held before.
    Server(Server&&) noexcept = default;
    Server& operator=(Server&&) noexcept = default;

  private:
    explicit Server(ControlSender<Control> control) : control_(std::move(control)) {}

    ControlSender<Control> control_;
};

// Queues one NMT frame, waiting at most 20 ms for room: TxPackerTimeout when the queue stays
// full or is closed. Success means queued, not yet on the bus. `interface` must outlive the wait.
asio::awaitable<CoResult<void>> send_command(CanOpenInterface& interface, NmtCmd cmd,
                                             std::uint8_t node_id);

}  // namespace nmt
}  // namespace kiv
