#pragma once
// The kernel's CAN receivers: how many raw sockets (and other users) have a receive filter
// registered on an interface, from /proc/net/can/rcvlist_all. A socket with the default filter
// (every frame) is listed there once; one with an empty filter list is not listed at all.
#include <fstream>
#include <sstream>
#include <string>

namespace kiv::test {

inline int kernel_can_receivers(const std::string& ifname) {
    std::ifstream list("/proc/net/can/rcvlist_all");
    int count = 0;
    for (std::string line; std::getline(list, line);) {
        std::istringstream fields(line);
        std::string device;
        fields >> device;
        count += device == ifname ? 1 : 0;
    }
    return count;
}

}  // namespace kiv::test
