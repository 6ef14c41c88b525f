/*
 * Builds, sends and parses rtnetlink link requests with libmnl. The request builders lay out an
 * RTM_GETLINK or RTM_NEWLINK message with an ifinfomsg header and optional attributes.
 * Session::exchange sends one request on a RouteSocket it opens when first needed, then feeds each
 * received buffer to a parse function (link_answer or ack_answer) until that reports done. A
 * Session serialises exchanges with its mutex, keeps the socket and a 32 KiB buffer between calls,
 * and drops the socket after any failure. The free functions run one exchange on a temporary
 * Session, and parse_* check a single complete buffer.
 */
#include "platform/rtnetlink.hpp"

#include <libmnl/libmnl.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>

namespace kiv::platform::rtnetlink {

// The parsing relies on the standard netlink header sizes, so a different layout stops the build
// instead of misreading answers.
static_assert(sizeof(nlmsghdr) == 16 && sizeof(nlattr) == 4 && sizeof(ifinfomsg) == 16 &&
              sizeof(nlmsgerr) == 20);

namespace {

// Large enough for any link message.
constexpr std::size_t kBufferSize = 32768;
// Room for any request: the largest, the bit timing change, takes under 100 bytes.
constexpr std::size_t kRequestRoom = 256;

Bytes link_message(std::uint16_t type, std::uint16_t flags, std::uint32_t seq,
                   std::uint32_t ifindex, std::uint32_t ifi_flags, std::uint32_t ifi_change,
                   void (*add_attributes)(nlmsghdr*, const void*), const void* context) {
    // Zero-filled and larger than any request; libmnl raises nlmsg_len as headers and attributes
    // are added, and the buffer is then cut to that length.
    Bytes buffer(kRequestRoom, 0);
    nlmsghdr* nlh = mnl_nlmsg_put_header(buffer.data());
    nlh->nlmsg_type = type;
    nlh->nlmsg_flags = flags;
    nlh->nlmsg_seq = seq;
    auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
    ifi->ifi_family = AF_UNSPEC;
    ifi->ifi_index = static_cast<int>(ifindex);
    ifi->ifi_flags = ifi_flags;
    // ifi_change is the mask of flags to change: set_up passes IFF_UP in both fields to raise the
    // link, or 0 and IFF_UP to lower it, leaving every other flag alone.
    ifi->ifi_change = ifi_change;
    if (add_attributes != nullptr) {
        add_attributes(nlh, context);
    }
    buffer.resize(nlh->nlmsg_len);
    return buffer;
}

void add_bit_timing(nlmsghdr* nlh, const void* context) {
    const auto* timing = static_cast<const can_bittiming*>(context);
    // IFLA_LINKINFO holds the kind "can" and IFLA_INFO_DATA, which in turn holds the whole
    // can_bittiming struct; each nest_end fixes its nest's length, innermost first.
    nlattr* linkinfo = mnl_attr_nest_start(nlh, IFLA_LINKINFO);
    mnl_attr_put_str(nlh, IFLA_INFO_KIND, "can");
    nlattr* data = mnl_attr_nest_start(nlh, IFLA_INFO_DATA);
    mnl_attr_put(nlh, IFLA_CAN_BITTIMING, sizeof(can_bittiming), timing);
    mnl_attr_nest_end(nlh, data);
    mnl_attr_nest_end(nlh, linkinfo);
}

// The link's counters are most of a link answer, and the checks read none of them: the kernel
// leaves them out when asked (older kernels ignore the request).
void skip_statistics(nlmsghdr* nlh, const void* /*context*/) {
    mnl_attr_put_u32(nlh, IFLA_EXT_MASK, RTEXT_FILTER_SKIP_STATS);
}

std::uint32_t next_seq() {
    // Seeded from the clock so that one run's sequence numbers are unlikely to repeat an earlier
    // run's; the relaxed atomic only has to hand out distinct values across threads, and it wraps
    // at 2^32.
    static std::atomic<std::uint32_t> seq{static_cast<std::uint32_t>(std::time(nullptr))};
    return seq.fetch_add(1, std::memory_order_relaxed);
}

// Attribute table callbacks: collect the attributes of interest by type.
template <int Max>
struct AttributeTable {
    // Indexed by attribute type; a null entry means the attribute was absent.
    const nlattr* at[Max + 1] = {};
};

template <int Max>
int collect_attribute(const nlattr* attr, void* data) {
    auto* table = static_cast<AttributeTable<Max>*>(data);
    const int type = mnl_attr_get_type(attr);
    // Types above Max are ignored instead of being written past the table; a repeated type keeps
    // its last occurrence.
    if (type >= 0 && type <= Max) {
        table->at[type] = attr;
    }
    return MNL_CB_OK;
}

struct LinkAnswer {
    // seen means a link message arrived; malformed means that message or its attributes could not
    // be parsed.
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
        // bitrate is the first u32 of can_bittiming, so it can be read once at least four bytes
        // are there.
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
        // A state number above 5 leaves info.state empty rather than failing the answer.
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
    // Attributes start after the ifinfomsg header. A link without IFLA_LINKINFO or IFLA_INFO_DATA
    // is well-formed and simply leaves bitrate and state empty.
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
    // Cleared first so that a libmnl failure which sets no errno is reported as EPROTO instead of
    // a stale code.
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
    // Done when libmnl reports the end or stops, or once the single link message has been seen or
    // rejected. For example, a buffer ending without any RTM_NEWLINK leaves seen false and gives
    // EPROTO.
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
    // A libmnl error or stop ends the exchange; a positive result means the acknowledgement has
    // not come yet and the next buffer is read.
    done = !ret || ret.value() <= 0;
    if (!ret) {
        return ret.error();
    }
    return {};
}

}  // namespace

// A bound netlink route socket. It does not block: the kernel queues its answer to a link
// request while handling the send, so the first read mostly finds it without waiting.
class RouteSocket {
  public:
    static Result<std::unique_ptr<RouteSocket>> open() {
        // Opened non-blocking so that receive can bound its waits with poll.
        mnl_socket* nl = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (nl == nullptr) {
            return last_os_error();
        }
        auto socket = std::unique_ptr<RouteSocket>(new RouteSocket(nl));
        // If the bind fails, the unique_ptr already owns nl and closes it on this return.
        if (mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) {
            return last_os_error();
        }
        return socket;
    }
    ~RouteSocket() { mnl_socket_close(nl_); }
    RouteSocket(const RouteSocket&) = delete;
    RouteSocket& operator=(const RouteSocket&) = delete;

    Result<void> send(const Bytes& request) {
        if (mnl_socket_sendto(nl_, request.data(), request.size()) < 0) {
            return last_os_error();
        }
        return {};
    }

    // Reads the next answer, waiting for it until `deadline`, which the first wait sets
    // kLinkAnswerTimeLimit ahead; ETIMEDOUT after it.
    Result<std::size_t> receive(std::uint8_t* buffer, std::size_t size,
                                std::optional<std::chrono::steady_clock::time_point>& deadline) {
        for (;;) {
            // After EINTR it reads again at once; after EAGAIN it polls until the socket is
            // readable or the deadline passes, then reads again.
            const ssize_t n = mnl_socket_recvfrom(nl_, buffer, size);
            if (n >= 0) {
                return static_cast<std::size_t>(n);
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                return last_os_error();
            }
            if (Result<void> waited = wait_readable(deadline); !waited) {
                return waited.error();
            }
        }
    }

    std::uint32_t portid() const { return mnl_socket_get_portid(nl_); }

  private:
    explicit RouteSocket(mnl_socket* nl) : nl_(nl) {}

    Result<void> wait_readable(std::optional<std::chrono::steady_clock::time_point>& deadline) {
        const auto now = std::chrono::steady_clock::now();
        if (!deadline) {
            // Set on the first wait and kept for later waits, so the whole exchange, not each
            // read, is limited to kLinkAnswerTimeLimit.
            deadline = now + kLinkAnswerTimeLimit;
        }
        if (now >= *deadline) {
            return OsError{ETIMEDOUT};
        }
        // Rounded up: the wait never ends before the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now);
        pollfd readable{mnl_socket_get_fd(nl_), POLLIN, 0};
        // A poll timeout returns 0 and is not an error here: the loop reads again, finds EAGAIN,
        // and the next call sees the deadline passed and gives ETIMEDOUT.
        if (::poll(&readable, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            return last_os_error();
        }
        return {};
    }

    mnl_socket* nl_;
};

namespace {

// Sends `request` on `socket` and feeds the answers to `parse` until it reports the exchange
// done.
template <class T, class Parse>
Result<T> exchange_on(RouteSocket& socket, std::uint8_t* buffer, const Bytes& request,
                      std::uint32_t seq, Parse parse) {
    if (Result<void> sent = socket.send(request); !sent) {
        return sent.error();
    }
    // One deadline per exchange, unset until a read first finds nothing waiting.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    for (;;) {
        const Result<std::size_t> received = socket.receive(buffer, kBufferSize, deadline);
        if (!received) {
            return received.error();
        }
        bool done = false;
        // The port id lets libmnl reject messages addressed to another socket; a parse error ends
        // the exchange at once.
        Result<T> result = parse(buffer, received.value(), seq, socket.portid(), done);
        if (done || !result) {
            return result;
        }
    }
}

// One buffer that must hold the whole answer: an answer that wants more is malformed.
template <class T, class Parse>
Result<T> parse_complete(Parse parse, const void* data, std::size_t size, std::uint32_t seq) {
    bool done = false;
    // A port id of 0 turns off libmnl's port check, because this buffer did not come from a
    // socket.
    Result<T> result = parse(data, size, seq, 0, done);
    // A parse that succeeded but still expects more means the buffer held only part of the answer.
    if (result && !done) {
        return OsError{EPROTO};
    }
    return result;
}

}  // namespace

Bytes get_link_request(std::uint32_t seq, std::uint32_t ifindex) {
    // NLM_F_REQUEST without NLM_F_DUMP asks for the single link at ifindex.
    return link_message(RTM_GETLINK, NLM_F_REQUEST, seq, ifindex, 0, 0, skip_statistics, nullptr);
}

Bytes set_up_request(std::uint32_t seq, std::uint32_t ifindex, bool up) {
    // With NLM_F_ACK the kernel confirms success with an error message carrying errno 0, which is
    // what ack_answer waits for.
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

Session::Session() = default;
Session::~Session() = default;

template <class T, class Parse>
Result<T> Session::exchange(const Bytes& request, std::uint32_t seq, Parse parse) {
    // The lock covers opening the socket, the buffer and the whole send and receive, so copies of
    // a CanInterface sharing this Session never interleave their messages.
    std::lock_guard lock(mutex_);
    if (!socket_) {
        Result<std::unique_ptr<RouteSocket>> opened = RouteSocket::open();
        if (!opened) {
            return opened.error();
        }
        socket_ = std::move(opened).value();
    }
    if (!buffer_) {
        buffer_.reset(new std::uint8_t[kBufferSize]);  // left uninitialised: answers overwrite it
    }
    Result<T> result = exchange_on<T>(*socket_, buffer_.get(), request, seq, parse);
    if (!result) {
        // After any failure, a timeout included, a late answer may still arrive on this socket;
        // dropping it makes the next exchange start on a fresh one.
        socket_.reset();
    }

    return result;
}

Result<CanLinkInfo> Session::link_exchange(const Bytes& request, std::uint32_t seq) {
    return exchange<CanLinkInfo>(request, seq, link_answer);
}

Result<CanLinkInfo> Session::get_link(std::uint32_t ifindex) {
    // Each request takes a fresh sequence number, which goes into both the request and its parse,
    // and libmnl checks it against every answer.
    const std::uint32_t seq = next_seq();
    return link_exchange(get_link_request(seq, ifindex), seq);
}

Result<void> Session::set_up(std::uint32_t ifindex, bool up) {
    const std::uint32_t seq = next_seq();
    return exchange<void>(set_up_request(seq, ifindex, up), seq, ack_answer);
}

Result<void> Session::set_bit_timing(std::uint32_t ifindex, const can_bittiming& timing) {
    const std::uint32_t seq = next_seq();
    return exchange<void>(set_bit_timing_request(seq, ifindex, timing), seq, ack_answer);
}

Result<CanLinkInfo> link_exchange(const Bytes& request, std::uint32_t seq) {
    // The temporary Session opens a socket for this one call and closes it on return.
    return Session().link_exchange(request, seq);
}

Result<CanLinkInfo> get_link(std::uint32_t ifindex) {
    return Session().get_link(ifindex);
}

Result<void> set_up(std::uint32_t ifindex, bool up) {
    return Session().set_up(ifindex, up);
}

Result<void> set_bit_timing(std::uint32_t ifindex, const can_bittiming& timing) {
    return Session().set_bit_timing(ifindex, timing);
}

}  // namespace kiv::platform::rtnetlink
