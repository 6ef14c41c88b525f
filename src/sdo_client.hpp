#pragma once
// The SDO client of one remote node, the table of clients every CanOpenInterface carries, and the
// request-answer exchange every SDO transfer step rests on.
#include "interface.hpp"
#include "rt/duration.hpp"

#include <chrono>
#include <cstdint>

namespace kiv {

class SdoClient {
  public:
    SdoClient(CanOpenInterface interface, std::uint8_t node_id)
        : interface(std::move(interface)), node_id(node_id) {}

    // Three limits at once: room in the transmit queue, an attempt's deadline counted from the
    // queuing, and each single receive.
    std::chrono::nanoseconds timeout{std::chrono::milliseconds(20)};
    CanOpenInterface interface;  // the client's own copy: its sender and its subscription
    std::uint32_t retries = 3;   // attempts per request
    std::uint8_t node_id;
};

// Adds the clients of the nodes 2 to 127 to `interface`'s table, each with a clone of its own.
void create_all_clients(CanOpenInterface& interface);

}  // namespace kiv
