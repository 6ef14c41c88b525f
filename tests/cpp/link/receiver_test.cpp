// The receive task on the simulated network, with the link started as a whole: frames from a
// peer and the link's own frames reach the subscriptions; remote, error and 29-bit frames are
// dropped with their lines on standard error.
#include "link/receiver.hpp"
#include "sdo/sdo_client.hpp"
#include "support/link.hpp"

#include <linux/can/error.h>

#include <gtest/gtest.h>

namespace kiv {
namespace {

using namespace std::chrono_literals;
using test::LinkNetwork;
using test::next_peer_frame;
using test::next_received;

class LinkReceive : public test::AttachedLinkTest {};

TEST_F(LinkReceive, FramesBothWaysIncludingTheLinksOwn) {
    KIV_LINK_TEST_IN_CHILD(LinkNetwork::Simulated);
    EXPECT_EQ(link().sdo_clients().size(), 127u);

    ASSERT_TRUE(peer().write(test::make_frame(0x581, {1, 2, 3})));
    ASSERT_TRUE(peer().write(test::make_frame(0x000)));
    ASSERT_TRUE(peer().write(test::make_frame(0x7FF, {8, 7, 6, 5, 4, 3, 2, 1})));
    EXPECT_EQ(next_received(link()),
              "RxMessage { cob_id: 1409, data: [1, 2, 3, 0, 0, 0, 0, 0], len: 3 }");
    EXPECT_EQ(next_received(link()),
              "RxMessage { cob_id: 0, data: [0, 0, 0, 0, 0, 0, 0, 0], len: 0 }");
    EXPECT_EQ(next_received(link()),
              "RxMessage { cob_id: 2047, data: [8, 7, 6, 5, 4, 3, 2, 1], len: 8 }");

    // What the link sends reaches the peer and comes back to the link's own subscription.
    EXPECT_EQ(test::send(link(), TxPacket{0x601, {0x40, 0x00, 0x10}}), "Ok");
    EXPECT_EQ(next_peer_frame(peer()), "601#400010");
    EXPECT_EQ(next_received(link()),
              "RxMessage { cob_id: 1537, data: [64, 0, 16, 0, 0, 0, 0, 0], len: 3 }");

    // A copy sees only what is broadcast after it was made.
    CanOpenInterface copy = link().clone();
    ASSERT_TRUE(peer().write(test::make_frame(0x182, {9})));
    const std::string expected =
        "RxMessage { cob_id: 386, data: [9, 0, 0, 0, 0, 0, 0, 0], len: 1 }";
    EXPECT_EQ(next_received(copy), expected);
    EXPECT_EQ(next_received(link()), expected);

    EXPECT_EQ(next_received(link(), 300ms), "nothing");
    EXPECT_EQ(next_received(copy, 10ms), "nothing");
    EXPECT_EQ(next_peer_frame(peer(), 10ms), "nothing");
    EXPECT_EQ(out().lines(), test::kSetUpLines);
    EXPECT_EQ(err().text(), "");
}

TEST_F(LinkReceive, DroppedFramesWriteTheirLinesOnStderr) {
    KIV_LINK_TEST_IN_CHILD(LinkNetwork::Simulated);

    ASSERT_TRUE(peer().write(test::make_frame(0x123 | CAN_RTR_FLAG)));
    ASSERT_TRUE(peer().write(test::make_frame(0x1ABCDEF0 | CAN_EFF_FLAG, {1, 2})));
    ASSERT_TRUE(peer().write(test::make_frame(0x1ABCDEF0 | CAN_EFF_FLAG | CAN_RTR_FLAG)));
    // A raw socket's default error mask keeps error frames away from the task altogether.
    ASSERT_TRUE(peer().write(test::make_frame(CAN_ERR_FLAG | CAN_ERR_BUSOFF)));
    ASSERT_TRUE(peer().write(test::make_frame(0x124, {7})));

    // The frames before it were handled (and dropped) before this one was broadcast.
    EXPECT_EQ(next_received(link()),
              "RxMessage { cob_id: 292, data: [7, 0, 0, 0, 0, 0, 0, 0], len: 1 }");
    EXPECT_EQ(err().text(), "EEE not data\nEEE\nEEE RX node data\nEEE not data\n");
    EXPECT_EQ(next_received(link(), 200ms), "nothing");
    EXPECT_EQ(out().lines(), test::kSetUpLines);
}

// The per-frame rule alone, for what no socket with default options delivers.
TEST(LinkReceiveFrame, ErrorFramesAndOverlongLengthCodes) {
    auto sender = rt::make_broadcast<RxMessage>(kChannelCapacity);
    auto subscription = sender.subscribe();
    {
        test::Capture err(STDERR_FILENO);
        handle_received_frame(test::make_frame(CAN_ERR_FLAG | CAN_ERR_BUSOFF, {1}), sender);
        EXPECT_EQ(err.text(), "EEE not data\n");
    }
    EXPECT_EQ(test::received_text(subscription.try_recv()), "nothing");

    // A length code above 8 (possible on the simulated network) never reads past the 8 bytes.
    can_frame overlong = test::make_frame(0x181, {1, 2, 3, 4, 5, 6, 7, 8});
    overlong.len = 15;
    handle_received_frame(overlong, sender);
    EXPECT_EQ(test::received_text(subscription.try_recv()),
              "RxMessage { cob_id: 385, data: [1, 2, 3, 4, 5, 6, 7, 8], len: 8 }");
}

}  // namespace
}  // namespace kiv
