#pragma once
// Attaching the library to one CAN network: the link, then the SDO clients on it.
#include "link/interface.hpp"
#include "link/join_handles.hpp"
#include "platform/can_network.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace kiv::canopen {

// canopen::start_link (link/start.hpp: the same tasks, order, network and promises: never
// waits, never fails, must run on the runtime), then fills the SDO client table with the
// clients of nodes 1 to 127.
std::pair<CanOpenInterface, JoinHandles> start(std::string name,
                                               std::optional<std::uint32_t> bitrate,
                                               platform::CanNetwork network);

}  // namespace kiv::canopen
