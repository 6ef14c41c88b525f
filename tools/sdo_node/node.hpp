// The node's event loop: requests from the bus go to the server, its answers go back out, late,
// twice, replaced or not at all as the options say.
#pragma once

#include <linux/can.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "platform/can_socket.hpp"
#include "sdo_node/options.hpp"
#include "sdo_node/server.hpp"

namespace kiv::sdo_node {

using kiv::platform::CanSocket;

// An answer waiting for its time to leave.
struct Outgoing {
    std::chrono::steady_clock::time_point due;
    can_frame frame;
};

// A descriptor that turns readable on SIGTERM or SIGINT, which it blocks; -1 on failure.
int signal_descriptor();

class Node {
  public:
    Node(Options options, Server server, CanSocket socket)
        : options_(std::move(options)), server_(std::move(server)), socket_(std::move(socket)) {}

    // Serves until a stop signal arrives; the exit status.
    int run(int stop_fd);

  private:
    bool receive_all();
    void handle(const can_frame& f);

    // A numbered replacement wins over one for every request.
    const RawAnswer* raw_for(std::uint64_t request) const;

    // Answers leave in the order their requests came: every answer has the same delay. Writes
    // what is due without waiting; an answer that cannot go yet is tried again when
    // wait_to_write_again says, while the node goes on reading.
    void send_due();
    void wait_to_write_again();
    // When the poll must end for the next answer; none while no answer waits.
    std::optional<std::chrono::steady_clock::time_point> next_wake() const;

    Options options_;
    Server server_;
    CanSocket socket_;
    std::deque<Outgoing> outgoing_;
    std::uint64_t requests_ = 0;
    // The first answer of outgoing_ could not go yet: since when, and when to try again (or
    // wait until the socket is writable).
    std::optional<std::chrono::steady_clock::time_point> blocked_since_;
    std::chrono::steady_clock::time_point retry_at_{};
    bool waiting_for_writable_ = false;
};

}  // namespace kiv::sdo_node
