#pragma once
// Control of a CAN link: index lookup, bit rate, up/down and controller state. Each request
// except the lookup is one blocking exchange: on the real backend one rtnetlink request on a
// netlink route socket of its own, on the simulated network (KIV_CANOPEN_SIMCAN set, read afresh
// at every call) one read or read-modify-write of the interface's `link` file.
#include <linux/can/netlink.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace kiv::platform {

// The CAN controller states as rtnetlink numbers them (0 to 5).
enum class CanState { ErrorActive, ErrorWarning, ErrorPassive, BusOff, Stopped, Sleeping };

// "ErrorActive", "ErrorWarning", "ErrorPassive", "BusOff", "Stopped", "Sleeping".
std::string to_string(CanState state);
std::optional<CanState> parse_can_state(std::string_view name);
// The controller state numbered `value`; none above 5.
std::optional<CanState> can_state_from_number(std::uint32_t value);

class CanInterface {
  public:
    // Looks up the interface index of `name`; fails (ENODEV) when there is no such interface.
    static Result<CanInterface> open(const std::string& name);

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
    CanInterface(std::string name, std::uint32_t index) : name_(std::move(name)), index_(index) {}

    // The simulated network addresses the interface by name and checks the index, as the kernel
    // would address it by index.
    std::string name_;
    std::uint32_t index_;
};

}  // namespace kiv::platform
