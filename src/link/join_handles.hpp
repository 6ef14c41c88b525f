#pragma once
// The join handles of the three link tasks. Nothing waits on them; dropping them detaches the
// tasks, which keep running.
#include "rt/runtime.hpp"

#include <array>

namespace kiv {

struct JoinHandles {
    // The receive task, the transmit task and the connection monitor, in this order.
    std::array<rt::JoinHandle, 3> handles;
};

}  // namespace kiv
