#include "platform/rtnetlink.hpp"

#include <libmnl/libmnl.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>

namespace kiv::platform::rtnetlink {

static_assert(sizeof(nlmsghdr) == 16 && sizeof(nlattr) == 4 && sizeof(ifinfomsg) == 16 &&
              sizeof(nlmsgerr) == 20);

namespace {

// Large enough for any link message; a request is far smaller.
constexpr std::size_t kBufferSize = 32768;

Bytes link_message(std::uint16_t type, std::uint16_t flags, std::uint32_t seq,
                   std::uint32_t ifindex, std::uint32_t ifi_flags, std::uint32_t ifi_change,
                   void (*add_attributes)(nlmsghdr*, const void*), const void* context) {
    Bytes buffer(MNL_SOCKET_BUFFER_SIZE, 0);
    nlmsghdr* nlh = mnl_nlmsg_put_header(buffer.data());
    nlh->nlmsg_type = type;
    nlh->nlmsg_flags = flags;
    nlh->nlmsg_seq = seq;
    auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
    ifi->ifi_family = AF_UNSPEC;
    ifi->ifi_index = static_cast<int>(ifindex);
    ifi->ifi_flags = ifi_flags;
    ifi->ifi_change = ifi_change;
    if (add_attributes != nullptr) {
        add_attributes(nlh, context);
    }
    buffer.resize(nlh->nlmsg_len);
    return buffer;
}

void add_bit_timing(nlmsghdr* nlh, const void* context) {
    const auto* timing = static_cast<const can_bittiming*>(context);
    nlattr* linkinfo = mnl_attr_nest_start(nlh, IFLA_LINKINFO);
    mnl_attr_put_str(nlh, IFLA_INFO_KIND, "can");
    nlattr* data = mnl_attr_nest_start(nlh, IFLA_INFO_DATA);
    mnl_attr_put(nlh, IFLA_CAN_BITTIMING, sizeof(can_bittiming), timing);
    mnl_attr_nest_end(nlh, data);
    mnl_attr_nest_end(nlh, linkinfo);
}

std::uint32_t next_seq() {
    static std::atomic<std::uint32_t> seq{static_cast<std::uint32_t>(std::time(nullptr))};
    return seq.fetch_add(1, std::memory_order_relaxed);
}

// Attribute table callbacks: collect the attributes of interest by type.
template <int Max>
struct AttributeTable {
    const nlattr* at[Max + 1] = {};
};

template <int Max>
int collect_attribute(const nlattr* attr, void* data) {
    auto* table = static_cast<AttributeTable<Max>*>(data);
    const int type = mnl_attr_get_type(attr);
    if (type >= 0 && type <= Max) {
        table->at[type] = attr;
    }
    return MNL_CB_OK;
}

struct LinkAnswer {
    bool seen = false;
    bool malformed = false;
    CanLinkInfo info;
};

void read_can_data(const nlattr* data, LinkAnswer& answer) {
    AttributeTable<IFLA_CAN_MAX> can;
    if (mnl_attr_parse_nested(data, collect_attribute<IFLA_CAN_MAX>, &can) < 0) {
        answer.malformed = true;
        return;
    }
    if (const nlattr* timing = can.at[IFLA_CAN_BITTIMING]) {
        if (mnl_attr_get_payload_len(timing) < sizeof(std::uint32_t)) {
            answer.malformed = true;
            return;
        }
        answer.info.bitrate = mnl_attr_get_u32(timing);
    }
    if (const nlattr* state = can.at[IFLA_CAN_STATE]) {
        if (mnl_attr_get_payload_len(state) < sizeof(std::uint32_t)) {
            answer.malformed = true;
            return;
        }
        answer.info.state = can_state_from_number(mnl_attr_get_u32(state));
    }
}

int on_link_message(const nlmsghdr* nlh, void* data) {
    auto& answer = *static_cast<LinkAnswer*>(data);
    if (nlh->nlmsg_type != RTM_NEWLINK || mnl_nlmsg_get_payload_len(nlh) < sizeof(ifinfomsg)) {
        answer.malformed = true;
        return MNL_CB_STOP;
    }
    answer.seen = true;
    AttributeTable<IFLA_MAX> link;
    AttributeTable<IFLA_INFO_MAX> linkinfo;
    if (mnl_attr_parse(nlh, sizeof(ifinfomsg), collect_attribute<IFLA_MAX>, &link) < 0) {
        answer.malformed = true;
    } else if (link.at[IFLA_LINKINFO] != nullptr) {
        if (mnl_attr_parse_nested(link.at[IFLA_LINKINFO], collect_attribute<IFLA_INFO_MAX>,
                                  &linkinfo) < 0) {
            answer.malformed = true;
        } else if (linkinfo.at[IFLA_INFO_DATA] != nullptr) {
            read_can_data(linkinfo.at[IFLA_INFO_DATA], answer);
        }
    }
    // A request for one link has one answer: stop, or the caller would wait for more.
    return MNL_CB_STOP;
}

// Runs libmnl's checks (sequence, error messages) over one received buffer. Returns the
// callback result: > 0 to read on, 0 when done, or an error.
Result<int> run_callbacks(const void* data, std::size_t size, std::uint32_t seq,
                          std::uint32_t portid, mnl_cb_t callback, void* context) {
    errno = 0;
    const int ret = mnl_cb_run(data, size, seq, portid, callback, context);
    if (ret < 0) {
        return OsError{errno != 0 ? errno : EPROTO};
    }
    return ret;
}

Result<CanLinkInfo> link_answer(const void* data, std::size_t size, std::uint32_t seq,
                                std::uint32_t portid, bool& done) {
    LinkAnswer answer;
    const Result<int> ret = run_callbacks(data, size, seq, portid, on_link_message, &answer);
    if (!ret) {
        done = true;
        return ret.error();
    }
    done = ret.value() <= 0 || answer.seen || answer.malformed;
    if (answer.malformed || (done && !answer.seen)) {
        return OsError{EPROTO};
    }
    return answer.info;
}

Result<void> ack_answer(const void* data, std::size_t size, std::uint32_t seq, std::uint32_t portid,
                        bool& done) {
    // Only the acknowledgement (an error message with errno 0) ends the exchange; libmnl turns a
    // nonzero errno into a failure and stops on the acknowledgement.
    const Result<int> ret = run_callbacks(data, size, seq, portid, nullptr, nullptr);
    done = !ret || ret.value() <= 0;
    if (!ret) {
        return ret.error();
    }
    return {};
}

// A netlink route socket for one exchange, closed when it goes.
class RouteSocket {
  public:
    RouteSocket() : nl_(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC)) {}
    ~RouteSocket() {
        if (nl_ != nullptr) {
            mnl_socket_close(nl_);
        }
    }
    RouteSocket(const RouteSocket&) = delete;
    RouteSocket& operator=(const RouteSocket&) = delete;

    // Opens, binds and sends; fails with the errno of the step that failed.
    Result<void> send(const Bytes& request) {
        if (nl_ == nullptr) {
            return last_os_error();
        }
        if (mnl_socket_bind(nl_, 0, MNL_SOCKET_AUTOPID) < 0) {
            return last_os_error();
        }
        if (mnl_socket_sendto(nl_, request.data(), request.size()) < 0) {
            return last_os_error();
        }
        return {};
    }

    // Waits for the next answer until `deadline`; ETIMEDOUT after it.
    Result<std::size_t> receive(Bytes& buffer, std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            if (Result<void> limited = limit_receive(deadline); !limited) {
                return limited.error();
            }
            const ssize_t n = mnl_socket_recvfrom(nl_, buffer.data(), buffer.size());
            if (n >= 0) {
                return static_cast<std::size_t>(n);
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return OsError{ETIMEDOUT};
            }
            if (errno != EINTR) {
                return last_os_error();
            }
        }
    }

    std::uint32_t portid() const { return mnl_socket_get_portid(nl_); }

  private:
    // The socket's receive time limit: what is left until `deadline` (at least 1 µs, since 0
    // would mean no limit).
    Result<void> limit_receive(std::chrono::steady_clock::time_point deadline) {
        const auto left = std::max(std::chrono::duration_cast<std::chrono::microseconds>(
                                       deadline - std::chrono::steady_clock::now()),
                                   std::chrono::microseconds(1));
        timeval limit{};
        limit.tv_sec = static_cast<time_t>(left.count() / 1000000);
        limit.tv_usec = static_cast<suseconds_t>(left.count() % 1000000);
        if (::setsockopt(mnl_socket_get_fd(nl_), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) !=
            0) {
            return last_os_error();
        }
        return {};
    }

    mnl_socket* nl_;
};

// Sends `request` and feeds the answers to `parse` until it reports the exchange done.
template <class T, class Parse>
Result<T> exchange(const Bytes& request, std::uint32_t seq, Parse parse) {
    RouteSocket socket;
    if (Result<void> sent = socket.send(request); !sent) {
        return sent.error();
    }
    Bytes buffer(kBufferSize);
    const auto deadline = std::chrono::steady_clock::now() + kLinkAnswerTimeLimit;
    for (;;) {
        const Result<std::size_t> received = socket.receive(buffer, deadline);
        if (!received) {
            return received.error();
        }
        bool done = false;
        Result<T> result = parse(buffer.data(), received.value(), seq, socket.portid(), done);
        if (done || !result) {
            return result;
        }
    }
}

// One buffer that must hold the whole answer: an answer that wants more is malformed.
template <class T, class Parse>
Result<T> parse_complete(Parse parse, const void* data, std::size_t size, std::uint32_t seq) {
    bool done = false;
    Result<T> result = parse(data, size, seq, 0, done);
    if (result && !done) {
        return OsError{EPROTO};
    }
    return result;
}

}  // namespace

Bytes get_link_request(std::uint32_t seq, std::uint32_t ifindex) {
    return link_message(RTM_GETLINK, NLM_F_REQUEST, seq, ifindex, 0, 0, nullptr, nullptr);
}

Bytes set_up_request(std::uint32_t seq, std::uint32_t ifindex, bool up) {
    return link_message(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK, seq, ifindex, up ? IFF_UP : 0,
                        IFF_UP, nullptr, nullptr);
}

Bytes set_bit_timing_request(std::uint32_t seq, std::uint32_t ifindex,
                             const can_bittiming& timing) {
    return link_message(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK, seq, ifindex, 0, 0, add_bit_timing,
                        &timing);
}

Result<CanLinkInfo> parse_link_answer(const void* data, std::size_t size, std::uint32_t seq) {
    return parse_complete<CanLinkInfo>(link_answer, data, size, seq);
}

Result<void> parse_ack(const void* data, std::size_t size, std::uint32_t seq) {
    return parse_complete<void>(ack_answer, data, size, seq);
}

Result<CanLinkInfo> link_exchange(const Bytes& request, std::uint32_t seq) {
    return exchange<CanLinkInfo>(request, seq, link_answer);
}

Result<CanLinkInfo> get_link(std::uint32_t ifindex) {
    const std::uint32_t seq = next_seq();
    return link_exchange(get_link_request(seq, ifindex), seq);
}

Result<void> set_up(std::uint32_t ifindex, bool up) {
    const std::uint32_t seq = next_seq();
    return exchange<void>(set_up_request(seq, ifindex, up), seq, ack_answer);
}

Result<void> set_bit_timing(std::uint32_t ifindex, const can_bittiming& timing) {
    const std::uint32_t seq = next_seq();
    return exchange<void>(set_bit_timing_request(seq, ifindex, timing), seq, ack_answer);
}

}  // namespace kiv::platform::rtnetlink
