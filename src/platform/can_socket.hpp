#pragma once
// A raw CAN socket bound to one interface, non-blocking, with the system's default options (no
// filter, no error frames, local loopback on, no echo of its own frames). Real SocketCAN, or the
// simulated network when KIV_CANOPEN_SIMCAN is set (read afresh at every opening).
#include <linux/can.h>

#include <cstddef>
#include <optional>
#include <string>

#include "platform/result.hpp"
#include "platform/simcan.hpp"

namespace kiv::platform {

// The frame record read and written, and passed between processes on the simulated network:
// the kernel's classic CAN frame, the same 16 bytes on every target.
static_assert(sizeof(can_frame) == 16 && offsetof(can_frame, data) == 8);

class CanSocket {
  public:
    // ReadWrite receives; WriteOnly is for a socket that is never read (on the simulated
    // network it binds no endpoint, so frames never pile up for it).
    enum class Role { ReadWrite, WriteOnly };

    // Looks up the interface, creates the socket, binds it and makes it non-blocking; on failure
    // closes what was created and gives the failing step's error.
    static Result<CanSocket> open(const std::string& ifname, Role role);

    CanSocket(CanSocket&& other) noexcept;
    CanSocket& operator=(CanSocket&& other) noexcept;
    CanSocket(const CanSocket&) = delete;
    CanSocket& operator=(const CanSocket&) = delete;
    ~CanSocket();

    // For readiness waits: readable when a frame may be there, writable when a write may go.
    int fd() const;
    bool simulated() const { return sim_.has_value(); }

    // The next classic frame; EAGAIN when none is waiting.
    Result<can_frame> read();
    // Writes one 16-byte frame; EAGAIN when the socket would block (wait for writability and
    // write the same frame again). Interrupted writes are repeated.
    Result<void> write(const can_frame& frame);

  private:
    explicit CanSocket(int fd) : fd_(fd) {}
    explicit CanSocket(simcan::Socket sim) : sim_(std::move(sim)) {}

    int fd_ = -1;
    std::optional<simcan::Socket> sim_;
};

}  // namespace kiv::platform
