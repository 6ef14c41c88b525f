/*
 * Opens a CAN socket on either backend and forwards each read and write to the one it holds. A
 * CanSocket holds either a real descriptor in fd_ or a simulated socket in sim_, and every method
 * checks sim_ first. The Role chooses the receive filter on the real side and the kind of endpoint
 * on the simulated side. On the real side, reads and writes go straight to the descriptor and are
 * retried only after EINTR.
 */
#include "platform/can_socket.hpp"

#include <fcntl.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace kiv::platform {

namespace {

// An empty filter list: the kernel then keeps no receive queue for the socket at all.
Result<void> receive_nothing(int fd) {
    // A null pointer with length 0 is how CAN_RAW_FILTER receives an empty filter list.
    if (::setsockopt(fd, SOL_CAN_RAW, CAN_RAW_FILTER, nullptr, 0) != 0) {
        return last_os_error();
    }
    return {};
}

Result<Fd> open_real(const std::string& ifname, CanSocket::Role role) {
    const unsigned index = ::if_nametoindex(ifname.c_str());
    if (index == 0) {
        return last_os_error();
    }
    // SOCK_CLOEXEC keeps the descriptor out of child processes; Fd closes it on every early return
    // below.
    Fd fd(::socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW));
    if (!fd) {
        return last_os_error();
    }
    sockaddr_can address{};
    address.can_family = AF_CAN;
    address.can_ifindex = static_cast<int>(index);
    if (role == CanSocket::Role::WriteOnly) {
        // Before the bind, so not a single frame is queued for a socket nobody reads.
        if (Result<void> filtered = receive_nothing(fd.get()); !filtered) {
            return filtered.error();
        }
    }
    // O_NONBLOCK is added to the flags the socket already has instead of replacing them.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        return last_os_error();
    }
    return fd;
}

simcan::Endpoint simcan_endpoint(CanSocket::Role role) {
    // ReadWrite breaks out to the final return, which also covers any value outside the three
    // enumerators.
    switch (role) {
        case CanSocket::Role::WriteOnly:
            return simcan::Endpoint::None;
        case CanSocket::Role::LinkReceive:
            return simcan::Endpoint::Library;
        case CanSocket::Role::ReadWrite:
            break;
    }
    return simcan::Endpoint::Own;
}

}  // namespace

Result<CanSocket> CanSocket::open(const CanNetwork& network, const std::string& ifname, Role role) {
    if (const std::optional<std::string>& dir = network.simcan_dir) {
        Result<simcan::Socket> sim = simcan::Socket::open(*dir, ifname, simcan_endpoint(role));
        if (!sim) {
            return sim.error();
        }
        return CanSocket(std::move(sim).value());
    }
    Result<Fd> fd = open_real(ifname, role);
    if (!fd) {
        return fd.error();
    }
    return CanSocket(std::move(fd).value());
}

// std::exchange leaves other.sim_ empty; a plain move of the optional would leave it holding a
// moved-from simcan::Socket.
CanSocket::CanSocket(CanSocket&& other) noexcept
    : fd_(std::move(other.fd_)), sim_(std::exchange(other.sim_, std::nullopt)) {}

CanSocket& CanSocket::operator=(CanSocket&& other) noexcept {
    if (this != &other) {
        fd_ = std::move(other.fd_);
        sim_ = std::exchange(other.sim_, std::nullopt);
    }
    return *this;
}

int CanSocket::fd() const {
    // On the simulated network the descriptor to wait on belongs to simcan::Socket, and fd_ is
    // then empty.
    return sim_ ? sim_->fd() : fd_.get();
}

Result<can_frame> CanSocket::read() {
    if (sim_) {
        return sim_->read();
    }
    for (;;) {
        can_frame frame{};
        const ssize_t n = ::read(fd_.get(), &frame, sizeof frame);
        // Only a read of exactly 16 bytes counts as a frame.
        if (n == static_cast<ssize_t>(sizeof frame)) {
            return frame;
        }
        if (n < 0 && errno != EINTR) {
            return last_os_error();
        }
        // Interrupted, or a record of another size (never sent to a classic raw socket): next.
    }
}

Result<void> CanSocket::write(const can_frame& frame) {
    if (sim_) {
        return sim_->write(frame);
    }
    // On the real network write does not wait; it is try_write, and EAGAIN goes back to the caller
    // to wait on fd().
    return try_write(frame);
}

Result<void> CanSocket::try_write(const can_frame& frame) {
    if (sim_) {
        return sim_->try_write(frame);
    }
    for (;;) {
        const ssize_t n = ::send(fd_.get(), &frame, sizeof frame, 0);
        if (n == static_cast<ssize_t>(sizeof frame)) {
            return {};
        }
        if (n >= 0) {
            // A short count is reported as EIO rather than retried with the remaining bytes.
            return OsError{EIO};  // a raw CAN socket takes a frame whole or not at all
        }
        if (errno != EINTR) {
            return last_os_error();
        }
    }
}

std::optional<std::chrono::microseconds> CanSocket::write_retry_interval() const {
    if (sim_) {
        return simcan::Socket::kRetryInterval;
    }
    // On real SocketCAN, room for another frame shows up as writability of fd().
    return std::nullopt;
}

}  // namespace kiv::platform
