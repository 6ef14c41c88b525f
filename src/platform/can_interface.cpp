/*
 * Implements each CanInterface request for two backends and chooses one per call: the simulated
 * network when the CanNetwork it was opened with names a directory, rtnetlink otherwise. open
 * resolves the name to an index once. Later calls pass the name and the index to the simulated
 * backend, or only the index to the netlink session shared by copies. Controller states are
 * converted between their names, their rtnetlink numbers and the enum.
 */
#include "platform/can_interface.hpp"

#include <net/if.h>

#include <array>

#include "platform/rtnetlink.hpp"
#include "platform/simcan_link.hpp"

namespace kiv::platform {

namespace {

// Ordered as the CanState enumerators, so a state's position here is also its number; the three
// functions below depend on that order.
constexpr std::array<std::string_view, 6> kStateNames = {
    "ErrorActive", "ErrorWarning", "ErrorPassive", "BusOff", "Stopped", "Sleeping"};

}  // namespace

std::string to_string(CanState state) {
    // at() throws std::out_of_range for a value outside 0 to 5 instead of reading past the table.
    return std::string(kStateNames.at(static_cast<std::size_t>(state)));
}

std::optional<CanState> parse_can_state(std::string_view name) {
    // Linear search with exact, case-sensitive matching; e.g. "BusOff" gives 3, while "busoff"
    // gives none.
    for (std::size_t i = 0; i < kStateNames.size(); ++i) {
        if (kStateNames[i] == name) {
            return static_cast<CanState>(i);
        }
    }
    return std::nullopt;
}

std::optional<CanState> can_state_from_number(std::uint32_t value) {
    if (value >= kStateNames.size()) {
        return std::nullopt;
    }
    return static_cast<CanState>(value);
}

CanInterface::CanInterface(CanNetwork network, std::string name, std::uint32_t index)
    : network_(std::move(network)), name_(std::move(name)), index_(index) {
    if (!network_.simcan_dir) {
        // Only the real network gets a session; every simulated branch returns before netlink_ is
        // used, so it can stay null there.
        netlink_ = std::make_shared<rtnetlink::Session>();
    }
}

Result<CanInterface> CanInterface::open(const CanNetwork& network, const std::string& name) {
    if (const std::optional<std::string>& dir = network.simcan_dir) {
        Result<std::uint32_t> index = simcan::lookup_index(*dir, name);
        if (!index) {
            return index.error();
        }
        return CanInterface(network, name, index.value());
    }
    const unsigned index = ::if_nametoindex(name.c_str());
    // if_nametoindex returns 0 on failure and sets errno, e.g. ENODEV for an unknown name.
    if (index == 0) {
        return last_os_error();
    }
    return CanInterface(network, name, index);
}

Result<std::optional<std::uint32_t>> CanInterface::bit_rate() const {
    if (const std::optional<std::string>& dir = network_.simcan_dir) {
        return simcan::bit_rate(*dir, name_, index_);
    }
    Result<rtnetlink::CanLinkInfo> link = netlink_->get_link(index_);
    if (!link) {
        return link.error();
    }
    return link.value().bitrate;
}

Result<void> CanInterface::bring_down() const {
    if (const std::optional<std::string>& dir = network_.simcan_dir) {
        return simcan::change_up(*dir, name_, index_, false);
    }
    return netlink_->set_up(index_, false);
}

Result<void> CanInterface::set_bit_timing(const can_bittiming& timing) const {
    if (const std::optional<std::string>& dir = network_.simcan_dir) {
        return simcan::set_bit_timing(*dir, name_, index_, timing);
    }
    return netlink_->set_bit_timing(index_, timing);
}

Result<void> CanInterface::bring_up() const {
    if (const std::optional<std::string>& dir = network_.simcan_dir) {
        return simcan::change_up(*dir, name_, index_, true);
    }
    return netlink_->set_up(index_, true);
}

Result<std::optional<CanState>> CanInterface::state() const {
    if (const std::optional<std::string>& dir = network_.simcan_dir) {
        return simcan::state(*dir, name_, index_);
    }
    Result<rtnetlink::CanLinkInfo> link = netlink_->get_link(index_);
    if (!link) {
        return link.error();
    }
    return link.value().state;
}

}  // namespace kiv::platform
