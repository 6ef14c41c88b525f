#pragma once
// The rtnetlink side of CanInterface: request building, answer parsing and the exchange. The
// builders return the exact bytes sent, so they can be checked against hand-made messages.
#include <linux/can/netlink.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/can_interface.hpp"
#include "platform/result.hpp"

namespace kiv::platform::rtnetlink {

using Bytes = std::vector<std::uint8_t>;

// The kernel's layouts that the messages are made of, the same on every target.
static_assert(sizeof(can_bittiming) == 32);

// RTM_GETLINK for one interface index, no acknowledgement (the answer is the link itself).
Bytes get_link_request(std::uint32_t seq, std::uint32_t ifindex);
// RTM_NEWLINK with acknowledgement: IFF_UP set (up) or cleared under the change mask IFF_UP.
Bytes set_up_request(std::uint32_t seq, std::uint32_t ifindex, bool up);
// RTM_NEWLINK with acknowledgement: IFLA_LINKINFO { KIND "can", DATA { IFLA_CAN_BITTIMING } }.
Bytes set_bit_timing_request(std::uint32_t seq, std::uint32_t ifindex, const can_bittiming& timing);

// What a link answer tells about the CAN side of the interface.
struct CanLinkInfo {
    std::optional<std::uint32_t> bitrate;
    std::optional<CanState> state;

    friend bool operator==(const CanLinkInfo&, const CanLinkInfo&) = default;
};

// Parses the kernel's answer to get_link_request: an RTM_NEWLINK message, or an error message
// whose errno becomes the error. Fails with EPROTO on a malformed or unrelated answer.
Result<CanLinkInfo> parse_link_answer(const void* data, std::size_t size, std::uint32_t seq);
// Parses the answer to a request with acknowledgement: success or the errno it carries.
Result<void> parse_ack(const void* data, std::size_t size, std::uint32_t seq);

class RouteSocket;

// A netlink route socket kept for a series of exchanges, so that a link checked every 100 ms is
// not given a new socket each time. It opens with the first exchange. An exchange that fails in
// any way drops it, and the next one opens another: an answer that came too late must never be
// read as the answer to a later request. Exchanges on one session take turns.
class Session {
  public:
    Session();
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // One exchange each. An answer that has not come within kLinkAnswerTimeLimit fails the
    // exchange with ETIMEDOUT.
    Result<CanLinkInfo> get_link(std::uint32_t ifindex);
    Result<void> set_up(std::uint32_t ifindex, bool up);
    Result<void> set_bit_timing(std::uint32_t ifindex, const can_bittiming& timing);
    // get_link with a request of the caller's making (`seq` is its sequence number).
    Result<CanLinkInfo> link_exchange(const Bytes& request, std::uint32_t seq);

  private:
    template <class T, class Parse>
    Result<T> exchange(const Bytes& request, std::uint32_t seq, Parse parse);

    std::mutex mutex_;
    std::unique_ptr<RouteSocket> socket_;
    std::unique_ptr<std::uint8_t[]> buffer_;  // for the answers
};

// The same exchanges, each on a socket opened and closed within the call.
Result<CanLinkInfo> get_link(std::uint32_t ifindex);
Result<void> set_up(std::uint32_t ifindex, bool up);
Result<void> set_bit_timing(std::uint32_t ifindex, const can_bittiming& timing);
Result<CanLinkInfo> link_exchange(const Bytes& request, std::uint32_t seq);

}  // namespace kiv::platform::rtnetlink
