// The part of libmnl's interface that the platform layer uses, for targets where libmnl itself
// is not to be had (the static x86-linux-musl build): same names, types and results, on the
// kernel's netlink headers alone. Every other build links Debian's libmnl.
//
// Only the platform layer's rtnetlink includes this; it is found through libmnl.pc beside it.
#pragma once

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// Netlink headers, attributes and payloads start on 4-byte boundaries. MNL_ALIGN rounds up: 5
// gives (5 + 3) & ~3 = 8.
#define MNL_ALIGNTO 4
#define MNL_ALIGN(len) (((len) + MNL_ALIGNTO - 1) & ~(MNL_ALIGNTO - 1))
#define MNL_NLMSG_HDRLEN MNL_ALIGN(sizeof(struct nlmsghdr))
#define MNL_ATTR_HDRLEN MNL_ALIGN(sizeof(struct nlattr))
#define MNL_SOCKET_AUTOPID 0
// Receive buffer size: the page size, capped at 8192 bytes.
#define MNL_SOCKET_BUFFER_SIZE (sysconf(_SC_PAGESIZE) < 8192L ? sysconf(_SC_PAGESIZE) : 8192L)

// The loops below treat any callback result at or below MNL_CB_STOP as the end. Only MNL_CB_OK
// lets them go on.
enum { MNL_CB_ERROR = -1, MNL_CB_STOP = 0, MNL_CB_OK = 1 };

typedef int (*mnl_cb_t)(const struct nlmsghdr* nlh, void* data);
typedef int (*mnl_attr_cb_t)(const struct nlattr* attr, void* data);

struct mnl_socket {
    int fd;
    // Filled by mnl_socket_bind from getsockname, so it holds the port id that the kernel
    // assigned. It stays zero until then, because mnl_socket_open2 uses calloc.
    struct sockaddr_nl addr;
};

// Messages.

inline struct nlmsghdr* mnl_nlmsg_put_header(void* buf) {
    auto* nlh = static_cast<struct nlmsghdr*>(buf);
    // Only the header is zeroed. Its length starts at the header size, and each later put grows
    // nlmsg_len from there.
    std::memset(buf, 0, MNL_NLMSG_HDRLEN);
    nlh->nlmsg_len = MNL_NLMSG_HDRLEN;
    return nlh;
}

inline void* mnl_nlmsg_put_extra_header(struct nlmsghdr* nlh, size_t size) {
    // The extra header goes at the current end of the message. Its aligned size is zeroed, padding
    // included, so no stale bytes are sent.
    char* extra = reinterpret_cast<char*>(nlh) + nlh->nlmsg_len;
    nlh->nlmsg_len += MNL_ALIGN(size);
    std::memset(extra, 0, MNL_ALIGN(size));
    return extra;
}

inline size_t mnl_nlmsg_get_payload_len(const struct nlmsghdr* nlh) {
    return nlh->nlmsg_len - MNL_NLMSG_HDRLEN;
}

inline void* mnl_nlmsg_get_payload(const struct nlmsghdr* nlh) {
    return const_cast<char*>(reinterpret_cast<const char*>(nlh) + MNL_NLMSG_HDRLEN);
}

inline void* mnl_nlmsg_get_payload_offset(const struct nlmsghdr* nlh, size_t offset) {
    return static_cast<char*>(mnl_nlmsg_get_payload(nlh)) + MNL_ALIGN(offset);
}

inline void* mnl_nlmsg_get_payload_tail(const struct nlmsghdr* nlh) {
    // The tail is the aligned end of the message, where the next attribute is written or the next
    // message in a buffer begins.
    return const_cast<char*>(reinterpret_cast<const char*>(nlh) + MNL_ALIGN(nlh->nlmsg_len));
}

inline bool mnl_nlmsg_ok(const struct nlmsghdr* nlh, int len) {
    // A message is usable only when a full header fits in the remaining length and its declared
    // length lies between the header size and that remaining length.
    return len >= static_cast<int>(sizeof(struct nlmsghdr)) &&
           nlh->nlmsg_len >= sizeof(struct nlmsghdr) && static_cast<int>(nlh->nlmsg_len) <= len;
}

inline struct nlmsghdr* mnl_nlmsg_next(const struct nlmsghdr* nlh, int* len) {
    *len -= MNL_ALIGN(nlh->nlmsg_len);
    return static_cast<struct nlmsghdr*>(mnl_nlmsg_get_payload_tail(nlh));
}

// Attributes.

inline uint16_t mnl_attr_get_type(const struct nlattr* attr) {
    // The mask drops the nested and byte-order flag bits, leaving the bare attribute type.
    return attr->nla_type & NLA_TYPE_MASK;
}

inline uint16_t mnl_attr_get_payload_len(const struct nlattr* attr) {
    // The length excludes the header but not any trailing padding.
    return attr->nla_len - MNL_ATTR_HDRLEN;
}

inline void* mnl_attr_get_payload(const struct nlattr* attr) {
    return const_cast<char*>(reinterpret_cast<const char*>(attr) + MNL_ATTR_HDRLEN);
}

inline uint32_t mnl_attr_get_u32(const struct nlattr* attr) {
    uint32_t value;
    // Copies rather than dereferences, so the payload's alignment does not matter. The caller must
    // know that the payload holds four bytes.
    std::memcpy(&value, mnl_attr_get_payload(attr), sizeof value);
    return value;
}

inline bool mnl_attr_ok(const struct nlattr* attr, long len) {
    // An attribute must fit a full header in the bytes left, and its declared length must lie
    // between the header size and those bytes.
    return len >= static_cast<long>(sizeof(struct nlattr)) &&
           attr->nla_len >= sizeof(struct nlattr) && attr->nla_len <= len;
}

inline struct nlattr* mnl_attr_next(const struct nlattr* attr) {
    return const_cast<struct nlattr*>(reinterpret_cast<const struct nlattr*>(
        reinterpret_cast<const char*>(attr) + MNL_ALIGN(attr->nla_len)));
}

namespace mnl_detail {
// Calls `cb` for each well-formed attribute in [begin, end); a callback's STOP or ERROR ends it.
inline int parse_attributes(const char* begin, const char* end, mnl_attr_cb_t cb, void* data) {
    int ret = MNL_CB_OK;
    for (auto* attr = reinterpret_cast<const struct nlattr*>(begin);
         mnl_attr_ok(attr, end - reinterpret_cast<const char*>(attr)); attr = mnl_attr_next(attr)) {
        if ((ret = cb(attr, data)) <= MNL_CB_STOP) {
            return ret;
        }
    }
    // MNL_CB_OK both when every attribute was handled and when there were none.
    return ret;
}
}  // namespace mnl_detail

inline int mnl_attr_parse(const struct nlmsghdr* nlh, unsigned int offset, mnl_attr_cb_t cb,
                          void* data) {
    // `offset` skips the family header that follows the netlink header; it is aligned before use.
    return mnl_detail::parse_attributes(
        static_cast<const char*>(mnl_nlmsg_get_payload_offset(nlh, offset)),
        static_cast<const char*>(mnl_nlmsg_get_payload_tail(nlh)), cb, data);
}

// Walks only the nested attribute's payload, using the same rules as top-level attributes.
inline int mnl_attr_parse_nested(const struct nlattr* nested, mnl_attr_cb_t cb, void* data) {
    const char* payload = static_cast<const char*>(mnl_attr_get_payload(nested));
    return mnl_detail::parse_attributes(payload, payload + mnl_attr_get_payload_len(nested), cb,
                                        data);
}

inline void mnl_attr_put(struct nlmsghdr* nlh, uint16_t type, size_t len, const void* data) {
    auto* attr = static_cast<struct nlattr*>(mnl_nlmsg_get_payload_tail(nlh));
    attr->nla_type = type;
    // nla_len counts header and data but not padding. The message grows by the padded size below,
    // so the next attribute stays aligned.
    attr->nla_len = static_cast<uint16_t>(MNL_ATTR_HDRLEN + len);
    char* payload = static_cast<char*>(mnl_attr_get_payload(attr));
    std::memcpy(payload, data, len);
    std::memset(payload + len, 0, MNL_ALIGN(len) - len);
    nlh->nlmsg_len += MNL_ALIGN(attr->nla_len);
}

inline void mnl_attr_put_u32(struct nlmsghdr* nlh, uint16_t type, uint32_t data) {
    // A u32 attribute takes 8 bytes: a 4-byte header and 4 bytes of data, with no padding.
    mnl_attr_put(nlh, type, sizeof(data), &data);
}

inline void mnl_attr_put_str(struct nlmsghdr* nlh, uint16_t type, const char* data) {
    // The length comes from strlen, so the terminating NUL is not copied. For example, "can0"
    // gives nla_len 8 with no padding.
    mnl_attr_put(nlh, type, std::strlen(data), data);
}

inline struct nlattr* mnl_attr_nest_start(struct nlmsghdr* nlh, uint16_t type) {
    auto* start = static_cast<struct nlattr*>(mnl_nlmsg_get_payload_tail(nlh));
    // nla_len stays unset until mnl_attr_nest_end. Attributes put in between land after this
    // header and become the nest's contents.
    start->nla_type = NLA_F_NESTED | type;
    nlh->nlmsg_len += MNL_ATTR_HDRLEN;
    return start;
}

inline void mnl_attr_nest_end(struct nlmsghdr* nlh, struct nlattr* start) {
    // The nest's length spans from its own header to the current tail, covering every attribute
    // put since mnl_attr_nest_start, padding included.
    start->nla_len = static_cast<uint16_t>(static_cast<char*>(mnl_nlmsg_get_payload_tail(nlh)) -
                                           reinterpret_cast<char*>(start));
}

// Callbacks.

namespace mnl_detail {
// An error message carries the errno (either sign); errno 0 is the acknowledgement.
inline int on_error_message(const struct nlmsghdr* nlh) {
    // A message too short to hold struct nlmsgerr counts as malformed.
    if (nlh->nlmsg_len < MNL_NLMSG_HDRLEN + sizeof(struct nlmsgerr)) {
        errno = EBADMSG;
        return MNL_CB_ERROR;
    }
    const auto* err = static_cast<const struct nlmsgerr*>(mnl_nlmsg_get_payload(nlh));
    // errno is always set positive, whichever sign the kernel used.
    errno = err->error < 0 ? -err->error : err->error;
    // A zero error is an acknowledgement. It ends the run with MNL_CB_STOP, so the caller stops
    // receiving.
    return err->error == 0 ? MNL_CB_STOP : MNL_CB_ERROR;
}

inline int on_control_message(const struct nlmsghdr* nlh) {
    switch (nlh->nlmsg_type) {
        case NLMSG_ERROR:
            return on_error_message(nlh);
        case NLMSG_DONE:
            return MNL_CB_STOP;
        default:
            return MNL_CB_OK;  // NOOP, OVERRUN and unknown types are passed over
    }
}
}  // namespace mnl_detail

// Runs `cb_data` over the messages in `buf` from the given sender and sequence (0: any);
// returns MNL_CB_OK to read on, MNL_CB_STOP when done, or -1 with errno set.
inline int mnl_cb_run(const void* buf, size_t numbytes, unsigned int seq, unsigned int portid,
                      mnl_cb_t cb_data, void* data) {
    int ret = MNL_CB_OK;
    int len = static_cast<int>(numbytes);
    for (auto* nlh = static_cast<const struct nlmsghdr*>(buf); mnl_nlmsg_ok(nlh, len);
         nlh = mnl_nlmsg_next(nlh, &len)) {
        // A port id or sequence number of zero on either side matches anything. Only two non-zero
        // values that differ are rejected.
        if (portid != 0 && nlh->nlmsg_pid != 0 && nlh->nlmsg_pid != portid) {
            errno = ESRCH;
            return -1;
        }
        if (seq != 0 && nlh->nlmsg_seq != 0 && nlh->nlmsg_seq != seq) {
            errno = EPROTO;
            return -1;
        }
        // The kernel marks a dump that changed while it was being built. EINTR reports this so the
        // caller can repeat the request.
        if (nlh->nlmsg_flags & NLM_F_DUMP_INTR) {
            errno = EINTR;
            return -1;
        }
        // Types below NLMSG_MIN_TYPE are netlink control messages and are handled here. Higher
        // types go to the caller's callback, or are skipped when there is none.
        if (nlh->nlmsg_type >= NLMSG_MIN_TYPE) {
            if (cb_data == nullptr) {
                continue;
            }
            ret = cb_data(nlh, data);
        } else {
            ret = mnl_detail::on_control_message(nlh);
        }
        if (ret <= MNL_CB_STOP) {
            return ret;
        }
    }
    // The buffer ran out with neither DONE nor an acknowledgement. MNL_CB_OK tells the caller to
    // receive the next batch.
    return ret;
}

// Sockets.

inline struct mnl_socket* mnl_socket_open2(int bus, int flags) {
    // `flags` is ORed into the socket type, so for example SOCK_CLOEXEC can be set at creation.
    const int fd = socket(AF_NETLINK, SOCK_RAW | flags, bus);
    if (fd < 0) {
        return nullptr;
    }
    auto* nl = static_cast<struct mnl_socket*>(std::calloc(1, sizeof(struct mnl_socket)));
    if (nl == nullptr) {
        // Closes the descriptor just opened, so a failed allocation leaves nothing open.
        close(fd);
        errno = ENOMEM;
        return nullptr;
    }
    nl->fd = fd;
    return nl;
}

inline int mnl_socket_get_fd(const struct mnl_socket* nl) {
    return nl->fd;
}

inline unsigned int mnl_socket_get_portid(const struct mnl_socket* nl) {
    return nl->addr.nl_pid;
}

// MNL_SOCKET_AUTOPID (0) lets the kernel choose the port id. getsockname then reads back the one
// it chose.
inline int mnl_socket_bind(struct mnl_socket* nl, unsigned int groups, pid_t pid) {
    nl->addr = {};
    nl->addr.nl_family = AF_NETLINK;
    nl->addr.nl_groups = groups;
    nl->addr.nl_pid = static_cast<uint32_t>(pid);
    if (bind(nl->fd, reinterpret_cast<struct sockaddr*>(&nl->addr), sizeof nl->addr) < 0) {
        return -1;
    }
    socklen_t addr_len = sizeof nl->addr;
    if (getsockname(nl->fd, reinterpret_cast<struct sockaddr*>(&nl->addr), &addr_len) < 0) {
        return -1;
    }
    // The address read back must be a full netlink address.
    if (addr_len != sizeof nl->addr || nl->addr.nl_family != AF_NETLINK) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

inline ssize_t mnl_socket_sendto(const struct mnl_socket* nl, const void* buf, size_t len) {
    // A zeroed address with nl_pid 0 is the kernel itself.
    struct sockaddr_nl kernel = {};
    kernel.nl_family = AF_NETLINK;
    return sendto(nl->fd, buf, len, 0, reinterpret_cast<struct sockaddr*>(&kernel), sizeof kernel);
}

// A message larger than `bufsiz` fails with ENOSPC rather than arriving cut short.
inline ssize_t mnl_socket_recvfrom(const struct mnl_socket* nl, void* buf, size_t bufsiz) {
    struct sockaddr_nl from = {};
    // recvmsg is used instead of recvfrom because only it reports MSG_TRUNC, which marks a message
    // that did not fit the buffer.
    struct iovec iov = {buf, bufsiz};
    struct msghdr msg = {};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    const ssize_t ret = recvmsg(nl->fd, &msg, 0);
    if (ret < 0) {
        return ret;
    }
    if (msg.msg_flags & MSG_TRUNC) {
        errno = ENOSPC;
        return -1;
    }
    // A sender address of the wrong size means the reply did not come as a netlink message.
    if (msg.msg_namelen != sizeof from) {
        errno = EINVAL;
        return -1;
    }
    return ret;
}

inline int mnl_socket_close(struct mnl_socket* nl) {
    const int ret = close(nl->fd);
    // The structure is freed even when close fails; the close result is returned as is.
    std::free(nl);
    return ret;
}
