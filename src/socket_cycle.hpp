#pragma once
// What the receive and transmit tasks' socket cycles share: opening the cycle's socket under the
// connection record's lock, and the 100 ms retry wait between two cycles, raced with a Ctrl-C
// (the connection monitor paces its checks with the same wait).
#include "interface.hpp"
#include "platform/can_socket.hpp"
#include "rt/runtime.hpp"

#include <chrono>

namespace kiv {

inline constexpr std::chrono::milliseconds kRetryPause{100};

enum class RetryWaitEnd { Elapsed, CtrlC };

// A fresh 100 ms timer and a fresh Ctrl-C listener, examined from a random start; a failure to
// listen for SIGINT counts as a Ctrl-C.
asio::awaitable<RetryWaitEnd> retry_wait();

// Opens a socket on the interface the connection record names, holding the record's lock for
// the whole opening (so no socket opens while the monitor changes the bit rate).
asio::awaitable<platform::Result<platform::CanSocket>> open_cycle_socket(
    const SharedConnection& connection, platform::CanSocket::Role role);

}  // namespace kiv
