/*
 * Starts the whole link on a simulated can0 and checks one frame each way: a peer's frame reaches
 * the receive channel, and a sent packet reaches the peer.
 */
#include "canopen.hpp"
#include "sdo_client.hpp"
#include "support/run.hpp"
#include "support/simnet.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace kiv {
using namespace std::chrono_literals;

TEST(LinkSmoke, FramesBothWays) {
    test::ScopedSimNet net;
    testing::internal::CaptureStdout();
    auto started = test::run([]() -> asio::awaitable<std::pair<CanOpenInterface, JoinHandles>> {
        co_return canopen::start("can0", std::nullopt);
    }());
    auto& interface = started.first;
    EXPECT_EQ(interface.sdo_clients().size(), 126u);
    // Real time passes here so that the link's sockets can open first, because a raw CAN socket
    // only receives frames sent after it is bound.
    std::this_thread::sleep_for(300ms);
    auto peer = test::open_peer();
    ASSERT_TRUE(peer.write(test::make_frame(0x181, {1, 2, 3})));
    auto received = test::run([&]() -> asio::awaitable<rt::Received<RxMessage>> {
        co_return co_await interface.rx().recv();
    }());
    // Only alternative 0 holds the message; any other alternative stops the test here.
    ASSERT_EQ(received.index(), 0u);
    EXPECT_EQ(std::get<0>(received).cob_id, 0x181);
    auto sent = test::run(interface.send(TxPacket{0x7ff, {9}}));
    EXPECT_TRUE(sent.ok());
    auto frame = test::read_frame(peer);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->can_id, 0x7ffu);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "INTERFACE connected\nINTERFACE set UP\n");
}

}  // namespace kiv
