// The link on the real SocketCAN and rtnetlink backend, on the virtual CAN interface that
// KIV_TEST_VCAN names (skipped when it is unset; scripts/vm-tests runs these in a guest with
// vcan0, as root). The tests bring the interface down and up, delete and re-create it: never
// point KIV_TEST_VCAN at an interface that matters.
#include "platform/os_error.hpp"
#include "support/link.hpp"
#include "support/rcvlist.hpp"

#include <net/if.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

namespace kiv {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using test::LinkNetwork;
using test::next_peer_frame;
using test::next_received;

std::string vcan_name() {
    const char* name = std::getenv("KIV_TEST_VCAN");
    return name != nullptr ? name : "";
}

bool ip_link(const std::string& arguments) {
    // Quiet: the tests read what the link prints on stdout and stderr.
    const std::string command = "ip link " + arguments + " > /dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

class RealKernelLink : public test::LinkTest {
  protected:
    void SetUp() override {
        if (vcan_name().empty()) {
            GTEST_SKIP() << "KIV_TEST_VCAN names no virtual CAN interface";
        }
    }
    void TearDown() override {
        if (test::in_link_child() && !vcan_name().empty()) {
            restore_interface();
        }
        test::LinkTest::TearDown();
    }
    // Leaves the interface as the suite found it: present and up.
    static void restore_interface() {
        if (::if_nametoindex(vcan_name().c_str()) == 0) {
            ip_link("add dev " + vcan_name() + " type vcan");
        }
        ip_link("set " + vcan_name() + " up");
    }
};

TEST_F(RealKernelLink, MonitorLinesWithoutBitrate) {
    KIV_LINK_TEST_IN_CHILD(LinkNetwork::Real);
    test::Capture out(STDOUT_FILENO);
    test::Capture err(STDERR_FILENO);
    auto link = test::start_link(vcan_name(), std::nullopt);
    EXPECT_EQ(out.wait_for_lines(2), test::kSetUpLines);
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(out.lines(), test::kSetUpLines);
    EXPECT_EQ(err.text(), "");
}

// A vcan interface reports no bit timing, so the monitor sets one: bringing it down works, the
// CAN bit timing is refused (the link kind "can" is not the interface's kind "vcan"), and
// bringing it up works.
TEST_F(RealKernelLink, MonitorLinesWithBitrate) {
    KIV_LINK_TEST_IN_CHILD(LinkNetwork::Real);
    test::Capture out(STDOUT_FILENO);
    test::Capture err(STDERR_FILENO);
    auto link = test::start_link(vcan_name(), 500000);
    const Lines expected = {
        "INTERFACE connected",
        "INTERFACE BITRATE " + platform::to_string(platform::OsError{EOPNOTSUPP}),
        "INTERFACE set bitrate 500000", "INTERFACE set UP"};
    EXPECT_EQ(out.wait_for_lines(expected.size()), expected);
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(out.lines(), expected);
    EXPECT_EQ(err.text(), "");
    // Up again, so frames pass.
    auto peer = test::open_peer(vcan_name());
    EXPECT_TRUE(test::probe_both_ways(link.interface, peer));
}

TEST_F(RealKernelLink, FramesBothWays) {
    KIV_LINK_TEST_IN_CHILD(LinkNetwork::Real);
    test::Capture out(STDOUT_FILENO);
    test::Capture err(STDERR_FILENO);
    auto link = test::start_link(vcan_name(), std::nullopt);
    auto peer = test::open_peer(vcan_name());
    ASSERT_TRUE(test::wait_attached(link.interface, peer, out));

    ASSERT_TRUE(peer.write(test::make_frame(0x581, {1, 2, 3})));
    EXPECT_EQ(next_received(link.interface),
              "RxMessage { cob_id: 1409, data: [1, 2, 3, 0, 0, 0, 0, 0], len: 3 }");
    EXPECT_EQ(test::send(link.interface, TxPacket{0x7FF, {1, 2, 3, 4, 5, 6, 7, 8}}), "Ok");
    EXPECT_EQ(next_peer_frame(peer), "7FF#0102030405060708");
    EXPECT_EQ(next_received(link.interface),
              "RxMessage { cob_id: 2047, data: [1, 2, 3, 4, 5, 6, 7, 8], len: 8 }");
    EXPECT_EQ(test::send(link.interface, TxPacket{0x800, {1}}), "Ok");
    EXPECT_EQ(test::send(link.interface, TxPacket{0x000, {}}), "Ok");
    EXPECT_EQ(next_peer_frame(peer), "000#");

    ASSERT_TRUE(peer.write(test::make_frame(0x123 | CAN_RTR_FLAG)));
    ASSERT_TRUE(peer.write(test::make_frame(0x1ABCDEF0 | CAN_EFF_FLAG, {1, 2})));
    ASSERT_TRUE(peer.write(test::make_frame(0x124, {7})));
    EXPECT_EQ(next_received(link.interface),
              "RxMessage { cob_id: 0, data: [0, 0, 0, 0, 0, 0, 0, 0], len: 0 }");
    EXPECT_EQ(next_received(link.interface),
              "RxMessage { cob_id: 292, data: [7, 0, 0, 0, 0, 0, 0, 0], len: 1 }");
    EXPECT_EQ(err.text(), "EEE not data\nEEE\nEEE RX node data\n");
    EXPECT_EQ(next_received(link.interface, 200ms), "nothing");
    EXPECT_EQ(next_peer_frame(peer, 10ms), "nothing");
    EXPECT_EQ(out.lines(), test::kSetUpLines);
}

// The transmit task's socket is never read: the kernel keeps a receive queue only for the
// receive task's (and the test's peer's).
TEST_F(RealKernelLink, OneKernelReceiverPerLink) {
    KIV_LINK_TEST_IN_CHILD(LinkNetwork::Real);
    test::Capture out(STDOUT_FILENO);
    const int before = test::kernel_can_receivers(vcan_name());
    auto peer = test::open_peer(vcan_name());
    auto link = test::start_link(vcan_name(), std::nullopt);
    ASSERT_TRUE(test::wait_attached(link.interface, peer, out));
    EXPECT_EQ(test::kernel_can_receivers(vcan_name()), before + 2)
        << "before the link and its peer: " << before;
    test::expect_frames_flow(link.interface, peer);
}

TEST_F(RealKernelLink, InterfaceDeletedAndRecreated) {
    KIV_LINK_TEST_IN_CHILD(LinkNetwork::Real);
    test::Capture out(STDOUT_FILENO);
    test::Capture err(STDERR_FILENO);
    auto link = test::start_link(vcan_name(), std::nullopt);
    {
        auto peer = test::open_peer(vcan_name());
        ASSERT_TRUE(test::wait_attached(link.interface, peer, out));
    }

    ASSERT_TRUE(ip_link("del dev " + vcan_name()));
    const Lines vanished = test::joined(
        test::kSetUpLines, {"STATE ERROR -> reconnect: Err(No such device (os error 19))"});
    EXPECT_EQ(out.wait_for_lines(3), vanished);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(out.lines(), vanished);

    // Re-created down: the monitor brings it up.
    ASSERT_TRUE(ip_link("add dev " + vcan_name() + " type vcan"));
    auto peer = test::open_peer(vcan_name());
    const bool attached = test::wait_attached(link.interface, peer, out, 2);
    EXPECT_TRUE(attached);
    EXPECT_EQ(out.lines(), test::joined(vanished, test::kSetUpLines));
    if (attached) {
        test::expect_frames_flow(link.interface, peer);
    }
    EXPECT_EQ(err.text(), "");
}

}  // namespace
}  // namespace kiv
