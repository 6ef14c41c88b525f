#pragma once
// Which CAN network the platform calls go to: the real SocketCAN and rtnetlink, or the simulated
// network rooted at a directory. A link chooses once, when it starts, and keeps its choice: the
// environment is read on the starting thread only, never by the workers (getenv races setenv).
#include <optional>
#include <string>

namespace kiv::platform {

struct CanNetwork {
    std::optional<std::string> simcan_dir;  // none: the real SocketCAN

    static CanNetwork real() { return {}; }
    static CanNetwork simulated(std::string dir) { return {std::move(dir)}; }
    // The network KIV_CANOPEN_SIMCAN selects now: the simulated one when it is set and not empty.
    static CanNetwork from_environment();

    friend bool operator==(const CanNetwork&, const CanNetwork&) = default;
};

}  // namespace kiv::platform
