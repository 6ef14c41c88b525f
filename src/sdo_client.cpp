/*
 * Fills the interface's SDO client table with one client per node from 2 to 127, each behind a
 * mutex with its own interface clone.
 */
#include "sdo_client.hpp"

namespace kiv {

void create_all_clients(CanOpenInterface& interface) {
    for (unsigned node = 2; node <= 127; ++node) {
        const auto node_id = static_cast<std::uint8_t>(node);
        auto client = std::make_shared<rt::Mutex<SdoClient>>(interface.clone(), node_id);
        interface.sdo_clients().emplace(node_id, std::move(client));
    }
}

}  // namespace kiv
