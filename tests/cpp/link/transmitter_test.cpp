// The transmit task on the simulated network, with the link started as a whole. Holding the
// connection record's lock shows whether a cycle ended: a new socket cannot open while it is
// held, so a frame that still goes out went out on the socket already open.
#include "support/link.hpp"
#include "support/tx_bench.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <future>
#include <optional>

namespace kiv {
namespace {

using namespace std::chrono_literals;
using test::LinkNetwork;
using test::next_peer_frame;
using test::next_received;
using test::send;

class LinkTransmit : public test::AttachedLinkTest {};

TEST_F(LinkTransmit, IdentifiersAbove0x7FFAreDroppedAndNineBytesEndTheCycle) {
    KIV_LINK_TEST_IN_CHILD(LinkNetwork::Simulated);
    test::HeldConnection held(link());
    EXPECT_EQ(send(link(), TxPacket{0x7FF, {1, 2, 3, 4, 5, 6, 7, 8}}), "Ok");
    EXPECT_EQ(send(link(), TxPacket{0x800, {1}}), "Ok");
    EXPECT_EQ(send(link(), TxPacket{0xFFFF, {}}), "Ok");
    EXPECT_EQ(send(link(), TxPacket{0x001, {0xAA}}), "Ok");
    EXPECT_EQ(next_peer_frame(peer()), "7FF#0102030405060708");
    EXPECT_EQ(next_peer_frame(peer()), "001#AA");  // same socket: no new one could open
    EXPECT_EQ(next_peer_frame(peer(), 200ms), "nothing");

    EXPECT_EQ(send(link(), TxPacket{0x002, {1, 2, 3, 4, 5, 6, 7, 8, 9}}), "Ok");
    EXPECT_EQ(send(link(), TxPacket{0x003, {3}}), "Ok");
    EXPECT_EQ(send(link(), TxPacket{0x004, {}}), "Ok");
    // The nine bytes closed the socket: the task pauses with the monitor, then waits for the
    // lock to open the next one.
    test::pass_link_pauses(clock(), 2);
    EXPECT_EQ(next_peer_frame(peer(), 200ms), "nothing");
    held.release();
    EXPECT_EQ(next_peer_frame(peer()), "003#03");
    EXPECT_EQ(next_peer_frame(peer()), "004#");
    EXPECT_EQ(next_peer_frame(peer(), 200ms), "nothing");

    // The receive task kept its socket meanwhile and saw exactly the frames on the bus.
    EXPECT_EQ(next_received(link()),
              "RxMessage { cob_id: 2047, data: [1, 2, 3, 4, 5, 6, 7, 8], len: 8 }");
    EXPECT_EQ(next_received(link()),
              "RxMessage { cob_id: 1, data: [170, 0, 0, 0, 0, 0, 0, 0], len: 1 }");
    EXPECT_EQ(next_received(link()),
              "RxMessage { cob_id: 3, data: [3, 0, 0, 0, 0, 0, 0, 0], len: 1 }");
    EXPECT_EQ(next_received(link()),
              "RxMessage { cob_id: 4, data: [0, 0, 0, 0, 0, 0, 0, 0], len: 0 }");
    EXPECT_EQ(next_received(link(), 200ms), "nothing");

    // The packets behind an oversized one go out once the 100 ms pause has passed.
    EXPECT_EQ(send(link(), TxPacket{0x005, std::vector<std::uint8_t>(9, 5)}), "Ok");
    EXPECT_EQ(send(link(), TxPacket{0x006, {6}}), "Ok");
    const auto paused = clock().now() + kRetryPause;
    ASSERT_TRUE(clock().wait_for_deadlines({paused, paused}));  // the monitor's and the task's
    clock().advance(kRetryPause - 1ns);
    EXPECT_EQ(next_peer_frame(peer(), 50ms), "nothing");
    clock().advance(1ns);
    EXPECT_EQ(next_peer_frame(peer()), "006#06");

    EXPECT_EQ(out().lines(), test::kSetUpLines);
    EXPECT_EQ(err().text(), "");
}

TEST_F(LinkTransmit, FrameRecordLayout) {
    KIV_LINK_TEST_IN_CHILD(LinkNetwork::Simulated);
    using Record = std::array<std::uint8_t, 16>;
    struct Case {
        TxPacket packet;
        Record record;
    };
    const Case cases[] = {
        {TxPacket{0x000, {}}, Record{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {TxPacket{0x123, {1, 2, 3}}, Record{0x23, 0x01, 0, 0, 3, 0, 0, 0, 1, 2, 3, 0, 0, 0, 0, 0}},
        {TxPacket{0x7FF, {9, 8, 7, 6, 5, 4, 3, 2}},
         Record{0xFF, 0x07, 0, 0, 8, 0, 0, 0, 9, 8, 7, 6, 5, 4, 3, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(to_string(c.packet));
        EXPECT_EQ(send(link(), c.packet), "Ok");
        auto frame = test::next_peer_can_frame(peer());
        ASSERT_TRUE(frame);
        Record record;
        std::memcpy(record.data(), &*frame, record.size());
        EXPECT_EQ(record, c.record);
    }
}

// Not attached: no interface at first.
class LinkTransmitWithoutInterface : public test::LinkTest {};

TEST_F(LinkTransmitWithoutInterface, QueueFillsWhileNoSocketCanOpen) {
    KIV_LINK_TEST_IN_CHILD(LinkNetwork::Simulated);
    test::SimNetwork net;  // without can0: every opening fails
    test::Capture out(STDOUT_FILENO);
    test::Capture err(STDERR_FILENO);
    std::optional<rt::ManualClock> clock(std::in_place);
    const auto start = clock->now();
    auto link = test::start_link("can0", std::nullopt);

    for (int i = 0; i < 128; ++i) {
        ASSERT_EQ(send(link.interface, TxPacket{0x200, {static_cast<std::uint8_t>(i)}}), "Ok")
            << "packet " << i;
    }
    auto refused = test::spawn_future(link.interface.send(TxPacket{0x201, {}}));
    // The send's 20 ms limit; the monitor's and both link tasks' pauses.
    const auto paused = start + kRetryPause;
    ASSERT_TRUE(clock->wait_for_deadlines({start + 20ms, paused, paused, paused}));
    clock->advance(19ms);
    EXPECT_EQ(refused.wait_for(0s), std::future_status::timeout);
    clock->advance(1ms);
    ASSERT_EQ(refused.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(refused.get().error(), CoError::tx_packer_timeout());
    clock->advance(80ms);
    for (int pass = 0; pass < 3; ++pass) {
        test::pass_link_pauses(*clock, 3);
    }
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(err.text(), "");
    // Real time from here: the queued packets fill the peer's few places, and the transmit
    // task's short waits for them to free are real ones.
    clock.reset();

    // Once the interface exists, the queued packets go out in order.
    net.add();
    auto peer = test::open_peer();
    for (int i = 0; i < 128; ++i) {
        char expected[16];
        std::snprintf(expected, sizeof expected, "200#%02X", i);
        ASSERT_EQ(next_peer_frame(peer), expected);
    }
    EXPECT_EQ(next_peer_frame(peer, 300ms), "nothing");
    EXPECT_EQ(out.wait_for_lines(2), test::kSetUpLines);
}

}  // namespace
}  // namespace kiv
