#pragma once
// Attaching the library to one CAN network.
#include "close.hpp"
#include "interface.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace kiv::canopen {

// Creates the link's shared state, spawns the receive task, the transmit task and the connection
// monitor (in this order), fills the SDO client table (nodes 2 to 127) and returns the interface
// with the tasks' join handles. Never waits and never fails: a missing interface or a refused
// bit rate shows only later, in the link tasks, which keep retrying. Must run on the runtime.
std::pair<CanOpenInterface, JoinHandles> start(std::string name,
                                               std::optional<std::uint32_t> bitrate);

}  // namespace kiv::canopen
