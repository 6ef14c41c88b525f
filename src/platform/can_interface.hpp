#pragma once
// Control of a CAN link: index lookup, bit rate, up/down and controller state. Each request
// except the lookup is one blocking exchange: on the real network one rtnetlink request on the
// netlink route socket that an opened interface and its copies keep (opened with the first
// request, and again after a failed one), on the simulated network one read or read-modify-write
// of the interface's `link` file. Every exchange waits at most kLinkAnswerTimeLimit for its answer
// (or the file's lock) and then fails with ETIMEDOUT; callers on the runtime still run them on the
// blocking pool (rt/blocking.hpp), since a second of waiting would stall a worker.
#include <linux/can/netlink.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/can_network.hpp"
#include "platform/result.hpp"

namespace kiv::platform {

namespace rtnetlink {
class Session;
}

// How long a link-control exchange waits for the kernel's answer or the simulated link's lock.
inline constexpr std::chrono::seconds kLinkAnswerTimeLimit{1};

// The CAN controller states as rtnetlink numbers them (0 to 5).
enum class CanState { ErrorActive, ErrorWarning, ErrorPassive, BusOff, Stopped, Sleeping };

// "ErrorActive", "ErrorWarning", "ErrorPassive", "BusOff", "Stopped", "Sleeping".
std::string to_string(CanState state);
std::optional<CanState> parse_can_state(std::string_view name);
// The controller state numbered `value`; none above 5.
std::optional<CanState> can_state_from_number(std::uint32_t value);

class CanInterface {
  public:
    // Looks up the interface index of `name` on `network`; fails (ENODEV) when there is no such
    // interface. The requests go to the same network.
    static Result<CanInterface> open(const CanNetwork& network, const std::string& name);

    const std::string& name() const { return name_; }
    std::uint32_t index() const { return index_; }

    // The configured bit rate; none when the link reports no bit timing.
    Result<std::optional<std::uint32_t>> bit_rate() const;
    Result<void> bring_down() const;
    Result<void> set_bit_timing(const can_bittiming& timing) const;
    Result<void> bring_up() const;
    // The controller state; none when the link reports none.
    Result<std::optional<CanState>> state() const;

  private:
    CanInterface(CanNetwork network, std::string name, std::uint32_t index);

    CanNetwork network_;
    // The simulated network addresses the interface by name and checks the index, as the kernel
    // would address it by index.
    std::string name_;
    std::uint32_t index_;
    // The real network's requests go through it; copies share it.
    std::shared_ptr<rtnetlink::Session> netlink_;
};

}  // namespace kiv::platform
