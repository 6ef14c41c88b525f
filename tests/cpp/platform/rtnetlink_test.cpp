// rtnetlink requests as bytes, checked against messages assembled by hand field by field, and
// answers assembled the same way, as the kernel sends them.
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/rtnetlink.hpp"

namespace kiv::platform::rtnetlink {
namespace {

// Little helper to lay out bytes in host order (the target is little-endian, as is this host).
struct Writer {
    // Bytes laid down so far; every method appends and returns the writer, so one chained
    // expression builds a message.
    Bytes bytes;
    Writer& u8(std::uint8_t v) {
        bytes.push_back(v);
        return *this;
    }
    // Low byte first: u16(0x1234) appends 0x34, then 0x12.
    Writer& u16(std::uint16_t v) { return u8(v & 0xFF).u8(v >> 8); }
    // Low half first, so u32(40) appends the hex bytes 28 00 00 00.
    Writer& u32(std::uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
    Writer& zeros(std::size_t n) {
        bytes.insert(bytes.end(), n, 0);
        return *this;
    }
    Writer& text(const char* s) {
        for (; *s != '\0'; ++s) {
            u8(static_cast<std::uint8_t>(*s));
        }
        return *this;
    }
    Writer& append(const Bytes& more) {
        bytes.insert(bytes.end(), more.begin(), more.end());
        return *this;
    }
};

// Its four bytes all differ, so a sequence number written in the wrong byte order or at the wrong
// offset would not compare equal.
constexpr std::uint32_t kSeq = 0x01020304;

// The 16-byte netlink header: total length including these 16 bytes, type, flags, sequence, and a
// port id of zero.
Bytes header(std::uint32_t length, std::uint16_t type, std::uint16_t flags,
             std::uint32_t seq = kSeq) {
    return Writer{}.u32(length).u16(type).u16(flags).u32(seq).u32(0).bytes;
}

// Sixteen bytes; `change` masks which `flags` bits are to be altered, so ifinfo(7, 1, 1) asks for
// IFF_UP set on index 7 and ifinfo(7, 0, 0) alters no flag.
Bytes ifinfo(std::uint32_t index, std::uint32_t flags, std::uint32_t change) {
    // family AF_UNSPEC, pad, type 0, index, flags, change
    return Writer{}.u8(0).u8(0).u16(0).u32(index).u32(flags).u32(change).bytes;
}

// 40 bytes: 16 for the header, 16 for ifinfo and 8 for the extension mask attribute (a 4-byte
// attribute header and a 4-byte mask). The flags are NLM_F_REQUEST alone.
TEST(RtnetlinkRequest, GetLinkAsksForOneIndexWithoutAcknowledgementNorStatistics) {
    const Bytes expected = Writer{}
                               .append(header(40, RTM_GETLINK, NLM_F_REQUEST))
                               .append(ifinfo(7, 0, 0))
                               .u16(8)
                               .u16(IFLA_EXT_MASK)
                               .u32(RTEXT_FILTER_SKIP_STATS)
                               .bytes;
    EXPECT_EQ(get_link_request(kSeq, 7), expected);
}

// No attributes, so 32 bytes; the change mask is 1 both times, so only IFF_UP moves, and bringing
// down means IFF_UP cleared under that mask.
TEST(RtnetlinkRequest, UpAndDownChangeOnlyIffUp) {
    const std::uint16_t flags = NLM_F_REQUEST | NLM_F_ACK;
    EXPECT_EQ(set_up_request(kSeq, 7, true),
              Writer{}.append(header(32, RTM_NEWLINK, flags)).append(ifinfo(7, 1, 1)).bytes);
    EXPECT_EQ(set_up_request(kSeq, 7, false),
              Writer{}.append(header(32, RTM_NEWLINK, flags)).append(ifinfo(7, 0, 1)).bytes);
}

// 84 bytes are 16 + 16 + the 52-byte nest. The kind attribute's own length, 7, counts its header
// and the three letters; the zero after them is alignment that the nest still counts. The record
// is can_bittiming's eight 32-bit fields: bitrate and sample point set, six zeros.
TEST(RtnetlinkRequest, BitTimingNestsTheRecordInLinkInfoOfKindCan) {
    can_bittiming timing{};
    timing.bitrate = 500000;
    timing.sample_point = 875;
    const Bytes expected = Writer{}
                               .append(header(84, RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK))
                               .append(ifinfo(7, 0, 0))
                               .u16(52)
                               .u16(NLA_F_NESTED | IFLA_LINKINFO)  // 4 + 8 + 40
                               .u16(7)
                               .u16(IFLA_INFO_KIND)
                               .text("can")
                               .u8(0)  // "can", padded to 4
                               .u16(40)
                               .u16(NLA_F_NESTED | IFLA_INFO_DATA)  // 4 + 36
                               .u16(36)
                               .u16(IFLA_CAN_BITTIMING)  // 4 + the 32-byte record
                               .u32(500000)
                               .u32(875)
                               .zeros(24)
                               .bytes;
    EXPECT_EQ(set_bit_timing_request(kSeq, 7, timing), expected);
}

// A link answer: ifinfo, a name, and optionally link info with CAN data.
Bytes link_answer(const Bytes& can_data, bool with_linkinfo = true, std::uint32_t seq = kSeq) {
    Writer body;
    body.append(ifinfo(5, IFF_UP, 0));
    // Name attribute of length 9: 4 header bytes, "can0" and its terminator; three zeros pad it to
    // 12.
    body.u16(9).u16(IFLA_IFNAME).text("can0").u8(0).zeros(3);
    if (with_linkinfo) {
        // Its own 4-byte header, the 8-byte padded kind attribute, the 4-byte data header and the
        // data: with one 8-byte state attribute, 4 + 8 + 4 + 8 = 24.
        body.u16(static_cast<std::uint16_t>(4 + 8 + 4 + can_data.size()))
            .u16(NLA_F_NESTED | IFLA_LINKINFO)
            .u16(7)
            .u16(IFLA_INFO_KIND)
            .text("can")
            .u8(0)
            .u16(static_cast<std::uint16_t>(4 + can_data.size()))
            .u16(NLA_F_NESTED | IFLA_INFO_DATA)
            .append(can_data);
    }
    // 16 for the header itself plus the body; `seq` lets a case answer under a sequence other than
    // the request's.
    return Writer{}
        .append(header(static_cast<std::uint32_t>(16 + body.bytes.size()), RTM_NEWLINK, 0, seq))
        .append(body.bytes)
        .bytes;
}

Bytes bittiming_attribute(std::uint32_t bitrate) {
    return Writer{}.u16(36).u16(IFLA_CAN_BITTIMING).u32(bitrate).u32(875).zeros(24).bytes;
}

Bytes state_attribute(std::uint32_t state) {
    return Writer{}.u16(8).u16(IFLA_CAN_STATE).u32(state).bytes;
}

// 36 bytes: header, a 32-bit error field and a copy of the 16-byte header of the request answered.
// The error is a negative errno, or 0 for an acknowledgement.
Bytes error_answer(int error, std::uint32_t seq = kSeq) {
    return Writer{}
        .append(header(36, NLMSG_ERROR, 0, seq))
        .u32(static_cast<std::uint32_t>(error))
        .append(header(32, RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK, seq))
        .bytes;
}

// State 2 gives ErrorPassive and 5 Sleeping; 6 has no name and leaves the state empty rather than
// failing. Absent attributes, empty CAN data and missing link info all give empty fields, not an
// error.
TEST(RtnetlinkAnswer, LinkGivesBitRateAndStateWhenPresent) {
    struct Case {
        const char* what;
        Bytes answer;
        CanLinkInfo expected;
    };
    const Bytes both =
        Writer{}.append(bittiming_attribute(125000)).append(state_attribute(2)).bytes;
    const Case cases[] = {
        {"bit timing and state", link_answer(both), {125000, CanState::ErrorPassive}},
        {"state alone", link_answer(state_attribute(5)), {std::nullopt, CanState::Sleeping}},
        {"state above 5", link_answer(state_attribute(6)), {std::nullopt, std::nullopt}},
        {"empty CAN data", link_answer({}), {}},
        {"no link info (not CAN)", link_answer({}, false), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Result<CanLinkInfo> parsed =
            parse_link_answer(c.answer.data(), c.answer.size(), kSeq);
        ASSERT_TRUE(parsed) << to_string(parsed.error());
        EXPECT_EQ(parsed.value(), c.expected);
    }
}

// The kernel's -ENODEV comes back as a positive ENODEV. Every malformed or unexpected answer gives
// EPROTO, including an acknowledgement where a link was asked for and an answer under another
// sequence.
TEST(RtnetlinkAnswer, FailuresCarryTheKernelErrnoOrEproto) {
    struct Case {
        const char* what;
        Bytes answer;
        int expected;
    };
    Bytes truncated = link_answer(state_attribute(1));
    // Cutting 6 of the trailing state attribute's 8 bytes leaves the header claiming more bytes
    // than the buffer holds.
    truncated.erase(truncated.end() - 6, truncated.end());
    // Attribute length 6 leaves 2 payload bytes, far short of the 32-byte record; the two bytes
    // after them are padding.
    Bytes short_bittiming =
        link_answer(Writer{}.u16(6).u16(IFLA_CAN_BITTIMING).u16(1).u16(0).bytes);
    const Case cases[] = {
        {"kernel error", error_answer(-ENODEV), ENODEV},
        {"other sequence", link_answer({}, true, kSeq + 1), EPROTO},
        {"truncated", truncated, EPROTO},
        {"bit timing too short", short_bittiming, EPROTO},
        {"acknowledgement instead of a link", error_answer(0), EPROTO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Result<CanLinkInfo> parsed =
            parse_link_answer(c.answer.data(), c.answer.size(), kSeq);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().code, c.expected);
    }
}

// An answer under another sequence is EPROTO even though it carries an errno, so a stray answer's
// error is never taken for this request's.
TEST(RtnetlinkAnswer, AcknowledgementIsSuccessAndAnErrorItsErrno) {
    const Bytes ack = error_answer(0);
    EXPECT_TRUE(parse_ack(ack.data(), ack.size(), kSeq));
    const Bytes refused = error_answer(-EPERM);
    const Result<void> result = parse_ack(refused.data(), refused.size(), kSeq);
    ASSERT_FALSE(result);
    EXPECT_EQ(to_string(result.error()), "Operation not permitted (os error 1)");
    const Bytes unsupported = error_answer(-EOPNOTSUPP, kSeq + 1);
    EXPECT_EQ(parse_ack(unsupported.data(), unsupported.size(), kSeq).error().code, EPROTO);
}

}  // namespace
}  // namespace kiv::platform::rtnetlink
