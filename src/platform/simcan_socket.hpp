#pragma once
// Raw CAN sockets on the simulated network (platform/simcan_link.hpp holds its directory and
// interfaces). Frames travel between endpoints in the interface's directory:
//
//   <dir>/NAME/ep-<pid>-<n>  one AF_UNIX datagram socket per receiving CAN socket; a datagram
//                        is one 16-byte struct can_frame in host byte order
#include <linux/can.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/fd.hpp"
#include "platform/result.hpp"

namespace kiv::platform::simcan {

// What a socket receives at: no endpoint (it only writes), an endpoint of its own, or an
// endpoint of the library's own link, which every writer of this process serves first.
enum class Endpoint { None, Own, Library };

// A raw CAN socket on the simulated network. Receiving sockets bind an endpoint
// `ep-<pid>-<n>`; write-only ones bind none. Closing unlinks the endpoint if it is still ours.
class Socket {
  public:
    // ENODEV when the interface is absent, ENAMETOOLONG when the endpoint path does not fit a
    // Unix socket address.
    static Result<Socket> open(const std::string& dir, const std::string& name, Endpoint endpoint);

    Socket(Socket&& other) noexcept;
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket();

    int fd() const { return fd_.get(); }

    // The next frame; EAGAIN when none is queued. Datagrams of another size than 16 bytes and
    // frames with the error flag are skipped. A library endpoint first gives the frames that
    // writers of this process moved out of its full socket (up to 256, about what a raw CAN
    // socket's buffer holds), then its socket's.
    Result<can_frame> read();
    // How often try_write's caller retries full receivers.
    static constexpr std::chrono::microseconds kRetryInterval{500};

    // Delivers the frame to every other endpoint of the interface: first to the library's
    // endpoints in this process, then to the others. A full receiver gets 100 ms of patience
    // (the others wait for it when it is the library's), then is marked stuck and tried once
    // per frame without waiting until it takes one again. ENODEV when the interface is gone (or
    // re-created), ENETDOWN while it is down.
    // A change to the interface (its link or endpoints, by any process) completed before the
    // call counts for this frame. Blocks for the patience: for tools and threads of their own.
    Result<void> write(const can_frame& frame);
    // The same without blocking: EAGAIN while full receivers still wait for the frame (it is
    // kept here). Call again with the same frame every kRetryInterval: each call retries only
    // those receivers, until they have taken it or the 100 ms have passed (then success).
    Result<void> try_write(const can_frame& frame);

    // Frames of a library endpoint that writers of this process moved out of its full socket.
    struct Overflow;

  private:
    Socket() = default;
    void close();
    enum class Delivery { Taken, Full, Gone };
    Delivery deliver(const std::string& path, const can_frame& frame);
    // A socket connected to the receiver at `path` (kept in the view), -1 when none can be made.
    int connection_to(const std::string& path);
    Result<void> start_frame(const can_frame& frame);
    Result<void> serve(const can_frame& frame, std::span<const std::string> receivers,
                       bool others_next);
    void look_again();
    void order_receivers();
    Result<void> retry_full_receivers();

    Fd fd_;
    std::string dir_;
    std::string name_;
    std::uint32_t index_ = 0;
    bool library_endpoint_ = false;
    std::string endpoint_;
    // The endpoint file's identity, so closing never unlinks a successor's endpoint.
    dev_t endpoint_dev_ = 0;
    ino_t endpoint_ino_ = 0;
    // A library endpoint's: read before its socket (platform/simcan_socket.cpp).
    std::shared_ptr<Overflow> overflow_;
    // What a writer knows of its interface and its receivers, kept until its directory changes;
    // made at the first frame (platform/simcan_socket.cpp).
    struct View;
    std::unique_ptr<View> view_;
};

}  // namespace kiv::platform::simcan
