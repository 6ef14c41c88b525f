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

// Creates the link's shared state, spawns the receive task, the transmit task and the connection
// monitor (in this order), fills the SDO client table (nodes 2 to 127) and returns the interface
// with the tasks' join handles. Never waits and never fails: a missing interface or a refused
// bit rate shows only later, in the link tasks, which keep retrying. Must run on the runtime.
// The link stays on `network` for its whole life (the caller reads the environment, see
// CanNetwork::from_environment, on its own thread).
std::pair<CanOpenInterface, JoinHandles> start(std::string name,
                                               std::optional<std::uint32_t> bitrate,
                                               platform::CanNetwork network);

}  // namespace kiv::canopen
