#pragma once
// SYNC producer: the SYNC object without a counter (COB-ID 0x080, no data), sent once on request
// or repeated at a period by a detached task steered through a watch channel whose sending side
// is the sync::Server handle.
#include "link/co_result.hpp"
#include "link/interface.hpp"
#include "nmt_sync/control_watch.hpp"
#include "rt/duration.hpp"
#include "rt/watch.hpp"

#include <cstdint>
#include <optional>

namespace kiv::sync {

inline constexpr std::uint16_t kCobId = 0x080;

// The control channel's value: the period, or none for no periodic SYNC.
using Period = std::optional<rt::Duration>;

// Owns the sending side of the control channel; dropping it closes the channel, and the task
// then ends without a further frame.
class Server {
  public:
    // Spawns the detached task with `interface` and returns its handle. Any thread.
    static Server start(CanOpenInterface interface);

    // Publishes a new period (none stops the SYNCs). Every call is a change for the task, even
    // with the value it already has. Never waits; any thread.
    void set_period(Period period);

    // The periodic loop. Idle while there is no period; otherwise sends one SYNC, then waits the
    // period or a change, whichever comes first. A failed send costs only that frame. Ends once
    // the channel has closed.
    static asio::awaitable<void> task(CanOpenInterface interface,
                                      rt::WatchReceiver<Period> control);

    // A moved-from handle holds no channel; publishing through it does nothing. Moving another
    // handle over one closes the channel it held before.
    Server(Server&&) noexcept = default;
    Server& operator=(Server&&) noexcept = default;

  private:
    explicit Server(ControlSender<Period> control) : control_(std::move(control)) {}

    ControlSender<Period> control_;
};

// Queues one SYNC frame, waiting at most 20 ms for room: TxPackerTimeout when the queue stays
// full or is closed. Success means queued, not yet on the bus. `interface` must outlive the wait.
asio::awaitable<CoResult<void>> send_sync(CanOpenInterface& interface);

}  // namespace kiv::sync
