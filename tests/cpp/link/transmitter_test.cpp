// The transmit task on the simulated network, with the link started as a whole. Holding the
// connection record's lock shows whether a cycle ended: a new socket cannot open while it is
// held, so a frame that still goes out went out on the socket already open.
#include "support/link.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace kiv {
namespace {

using namespace std::chrono_literals;
using test::LinkNetwork;
using test::next_peer_frame;
using test::next_received;
using test::send;

class LinkTransmit : public test::LinkTest {};

TEST_F(LinkTransmit, IdentifiersAbove0x7FFAreDroppedAndNineBytesEndTheCycle) {
    KIV_LINK_TEST_IN_CHILD(LinkNetwork::Simulated);
    test::AttachedLink started;
    auto& [net, out, err, link, peer, attached] = started;
    ASSERT_TRUE(attached);

    test::HeldConnection held(link.interface);
    EXPECT_EQ(send(link.interface, TxPacket{0x7FF, {1, 2, 3, 4, 5, 6, 7, 8}}), "Ok");
    EXPECT_EQ(send(link.interface, TxPacket{0x800, {1}}), "Ok");
    EXPECT_EQ(send(link.interface, TxPacket{0xFFFF, {}}), "Ok");
    EXPECT_EQ(send(link.interface, TxPacket{0x001, {0xAA}}), "Ok");
    EXPECT_EQ(next_peer_frame(peer), "7FF#0102030405060708");
    EXPECT_EQ(next_peer_frame(peer), "001#AA");  // same socket: no new one could open
    EXPECT_EQ(next_peer_frame(peer, 200ms), "nothing");

    EXPECT_EQ(send(link.interface, TxPacket{0x002, {1, 2, 3, 4, 5, 6, 7, 8, 9}}), "Ok");
    EXPECT_EQ(send(link.interface, TxPacket{0x003, {3}}), "Ok");
    EXPECT_EQ(send(link.interface, TxPacket{0x004, {}}), "Ok");
    // The nine bytes closed the socket; the next one waits for the lock.
    EXPECT_EQ(next_peer_frame(peer, 500ms), "nothing");
    held.release();
    EXPECT_EQ(next_peer_frame(peer), "003#03");
    EXPECT_EQ(next_peer_frame(peer), "004#");
    EXPECT_EQ(next_peer_frame(peer, 200ms), "nothing");

    // The receive task kept its socket meanwhile and saw exactly the frames on the bus.
    EXPECT_EQ(next_received(link.interface),
              "RxMessage { cob_id: 2047, data: [1, 2, 3, 4, 5, 6, 7, 8], len: 8 }");
    EXPECT_EQ(next_received(link.interface),
              "RxMessage { cob_id: 1, data: [170, 0, 0, 0, 0, 0, 0, 0], len: 1 }");
    EXPECT_EQ(next_received(link.interface),
              "RxMessage { cob_id: 3, data: [3, 0, 0, 0, 0, 0, 0, 0], len: 1 }");
    EXPECT_EQ(next_received(link.interface),
              "RxMessage { cob_id: 4, data: [0, 0, 0, 0, 0, 0, 0, 0], len: 0 }");
    EXPECT_EQ(next_received(link.interface, 200ms), "nothing");

    // The packets behind an oversized one go out after the 100 ms pause.
    const auto queued = std::chrono::steady_clock::now();
    EXPECT_EQ(send(link.interface, TxPacket{0x005, std::vector<std::uint8_t>(9, 5)}), "Ok");
    EXPECT_EQ(send(link.interface, TxPacket{0x006, {6}}), "Ok");
    EXPECT_EQ(next_peer_frame(peer), "006#06");
    EXPECT_GE(std::chrono::steady_clock::now() - queued, 100ms);

    EXPECT_EQ(out.lines(), test::kSetUpLines);
    EXPECT_EQ(err.text(), "");
}

TEST_F(LinkTransmit, FrameRecordLayout) {
    KIV_LINK_TEST_IN_CHILD(LinkNetwork::Simulated);
    test::SimNetwork net;
    net.add();
    test::Capture out(STDOUT_FILENO);
    auto link = test::start_link("can0", std::nullopt);
    auto peer = test::open_peer();
    ASSERT_TRUE(test::wait_attached(link.interface, peer, out));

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
        EXPECT_EQ(send(link.interface, c.packet), "Ok");
        auto frame = test::next_peer_can_frame(peer);
        ASSERT_TRUE(frame);
        Record record;
        std::memcpy(record.data(), &*frame, record.size());
        EXPECT_EQ(record, c.record);
    }
}

TEST_F(LinkTransmit, QueueFillsWhileNoSocketCanOpen) {
    KIV_LINK_TEST_IN_CHILD(LinkNetwork::Simulated);
    test::SimNetwork net;  // without can0: every opening fails
    test::Capture out(STDOUT_FILENO);
    test::Capture err(STDERR_FILENO);
    auto link = test::start_link("can0", std::nullopt);

    for (int i = 0; i < 128; ++i) {
        ASSERT_EQ(send(link.interface, TxPacket{0x200, {static_cast<std::uint8_t>(i)}}), "Ok")
            << "packet " << i;
    }
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(send(link.interface, TxPacket{0x201, {}}), "TxPackerTimeout");
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, 20ms);
    EXPECT_LT(waited, 2s);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(err.text(), "");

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
