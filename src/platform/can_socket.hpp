#pragma once
// A raw CAN socket bound to one interface, non-blocking, with the system's default options (no
// filter, no error frames, local loopback on, no echo of its own frames), on the real SocketCAN
// or on the simulated network.
#include <linux/can.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "platform/can_network.hpp"
#include "platform/fd.hpp"
#include "platform/result.hpp"
#include "platform/simcan_socket.hpp"

namespace kiv::platform {

// The frame record read and written, and passed between processes on the simulated network:
// the kernel's classic CAN frame, the same 16 bytes on every target.
static_assert(sizeof(can_frame) == 16 && offsetof(can_frame, data) == 8);

class CanSocket {
  public:
    // ReadWrite receives; WriteOnly is for a socket that is never read: it receives nothing (an
    // empty receive filter on SocketCAN, no endpoint on the simulated network), so frames never
    // pile up for it. LinkReceive is ReadWrite for the link's own receive socket: on the
    // simulated network every writer of this process delivers to it before anyone else, as the
    // kernel's loopback does (SocketCAN needs nothing for that).
    enum class Role { ReadWrite, WriteOnly, LinkReceive };

    // Looks up the interface on `network`, creates the socket, binds it and makes it
    // non-blocking; on failure closes what was created and gives the failing step's error.
    static Result<CanSocket> open(const CanNetwork& network, const std::string& ifname, Role role);

    // A moved-from socket holds nothing, real or simulated.
    CanSocket(CanSocket&& other) noexcept;
    CanSocket& operator=(CanSocket&& other) noexcept;

    // For readiness waits: readable when a frame may be there, writable when a write may go.
    int fd() const;
    bool simulated() const { return sim_.has_value(); }

    // The next classic frame; EAGAIN when none is waiting.
    Result<can_frame> read();
    // Writes one 16-byte frame; EAGAIN when the socket would block (wait for writability and
    // write the same frame again). Interrupted writes are repeated. On the simulated network
    // this waits up to 100 ms for full receivers: for tools and threads of their own.
    Result<void> write(const can_frame& frame);
    // The same, never waiting: EAGAIN when the frame is not out yet (on the simulated network:
    // some receivers were full and still wait for it). Wait as write_retry_interval() says, then
    // call again with the same frame.
    Result<void> try_write(const can_frame& frame);
    // After EAGAIN from try_write: none means wait until fd() is writable; a duration means wait
    // that long (a full simulated receiver gives the writer no readiness to wait for).
    std::optional<std::chrono::microseconds> write_retry_interval() const;

  private:
    explicit CanSocket(Fd fd) : fd_(std::move(fd)) {}
    explicit CanSocket(simcan::Socket sim) : sim_(std::move(sim)) {}

    Fd fd_;  // the real SocketCAN socket; none on the simulated network
    std::optional<simcan::Socket> sim_;
};

}  // namespace kiv::platform
