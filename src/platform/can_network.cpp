/*
 * Builds a CanNetwork from the directory simcan finds in the environment.
 */
#include "platform/can_network.hpp"

#include "platform/simcan_link.hpp"

namespace kiv::platform {

CanNetwork CanNetwork::from_environment() {
    return CanNetwork{simcan::directory_from_env()};
}

}  // namespace kiv::platform
