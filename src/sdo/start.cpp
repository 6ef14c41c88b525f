#include "sdo/start.hpp"

#include "link/start.hpp"
#include "sdo/sdo_client.hpp"

namespace kiv::canopen {

std::pair<CanOpenInterface, JoinHandles> start(std::string name,
                                               std::optional<std::uint32_t> bitrate,
                                               platform::CanNetwork network) {
    // Nothing runs in between on this thread, so the table is full before anyone holds the
    // interface.
    auto started = start_link(std::move(name), bitrate, std::move(network));
    create_all_clients(started.first);
    return started;
}

}  // namespace kiv::canopen
