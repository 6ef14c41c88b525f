// Ctrl-C and the link tasks, on the simulated network: a SIGINT while the tasks wait for work
// only makes them reopen their sockets; SIGINTs during the pause that follows end them, which
// closes the transmit queue and the receive broadcast. Each test runs in its own process, so
// the signals reach no other test's tasks.
#include "support/link.hpp"

#include <csignal>

#include <gtest/gtest.h>

namespace kiv {
namespace {

using namespace std::chrono_literals;
using test::LinkNetwork;
using test::next_peer_frame;
using test::next_received;
using test::send;

class LinkCtrlC : public test::LinkTest {};

TEST_F(LinkCtrlC, OneCtrlCWhileWaitingMakesTheTasksReopen) {
    KIV_LINK_TEST_IN_CHILD(LinkNetwork::Simulated);
    test::AttachedLink started;
    auto& [net, out, err, link, peer, attached] = started;
    ASSERT_TRUE(attached);

    // With the connection record held, a task whose socket the Ctrl-C closed cannot reopen.
    test::HeldConnection held(link.interface);
    // Only a wait sees a SIGINT: let the tasks finish with the probes and wait again.
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(std::raise(SIGINT), 0);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(send(link.interface, TxPacket{0x101, {1}}), "Ok");
    ASSERT_TRUE(peer.write(test::make_frame(0x102, {2})));
    EXPECT_EQ(next_peer_frame(peer, 400ms), "nothing");
    EXPECT_EQ(next_received(link.interface, 10ms), "nothing");

    held.release();
    EXPECT_EQ(next_peer_frame(peer), "101#01");
    // The receive task is back too; the frame sent while it had no socket is lost. Whether it
    // was back in time for the echo of 0x101, and whether that echo reached it before the
    // probe from the peer did, is up to the scheduler.
    ASSERT_TRUE(test::probe_both_ways(link.interface, peer));
    ASSERT_TRUE(peer.write(test::make_frame(0x103, {3})));
    std::string received = next_received(link.interface);
    if (received == "RxMessage { cob_id: 257, data: [1, 0, 0, 0, 0, 0, 0, 0], len: 1 }") {
        received = next_received(link.interface);
    }
    EXPECT_EQ(received, "RxMessage { cob_id: 259, data: [3, 0, 0, 0, 0, 0, 0, 0], len: 1 }");
    EXPECT_EQ(send(link.interface, TxPacket{0x104, {4}}), "Ok");
    EXPECT_EQ(next_peer_frame(peer), "104#04");

    // The monitor ends silently if the signal found it waiting; nothing is printed either way.
    EXPECT_EQ(out.lines(), test::kSetUpLines);
    EXPECT_EQ(err.text(), "");
}

TEST_F(LinkCtrlC, CtrlCDuringThePauseEndsTheTasks) {
    KIV_LINK_TEST_IN_CHILD(LinkNetwork::Simulated);
    test::AttachedLink started;
    auto& [net, out, err, link, peer, attached] = started;
    ASSERT_TRUE(attached);
    ASSERT_TRUE(peer.write(test::make_frame(0x181, {1})));
    EXPECT_EQ(next_received(link.interface),
              "RxMessage { cob_id: 385, data: [1, 0, 0, 0, 0, 0, 0, 0], len: 1 }");
    // A message the subscription still holds when the task ends; another subscription shows
    // that it has been broadcast.
    CanOpenInterface witness = link.interface.clone();
    ASSERT_TRUE(peer.write(test::make_frame(0x182, {2})));
    const std::string held = "RxMessage { cob_id: 386, data: [2, 0, 0, 0, 0, 0, 0, 0], len: 1 }";
    ASSERT_EQ(next_received(witness), held);
    // Only a wait sees a SIGINT: let the tasks finish with what they were doing.
    std::this_thread::sleep_for(100ms);

    // The first SIGINT ends the waits, the second falls into the 100 ms pause. Should this
    // thread be held up past the pause, the pair is tried again.
    bool transmit_ended = false;
    bool receive_ended = false;
    for (int attempt = 0; attempt < 5 && !(transmit_ended && receive_ended); ++attempt) {
        ASSERT_EQ(std::raise(SIGINT), 0);
        std::this_thread::sleep_for(30ms);
        ASSERT_EQ(std::raise(SIGINT), 0);
        std::this_thread::sleep_for(200ms);
        // An open queue takes a packet at once (the task empties it); a closed one refuses it.
        transmit_ended = send(link.interface, TxPacket{test::kProbeFromLink, {}}, 1s) != "Ok";
        // A new subscription starts at the end: it reports Closed only once the sender is gone.
        receive_ended = test::received_text(link.interface.clone().rx().try_recv()) == "Closed";
    }
    ASSERT_TRUE(transmit_ended);
    ASSERT_TRUE(receive_ended);

    // Every send by every holder now fails at once, however long it would wait.
    CanOpenInterface copy = link.interface.clone();
    for (CanOpenInterface* sender : {&link.interface, &copy}) {
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(send(*sender, TxPacket{0x201, {1}}, 10s), "TxPackerTimeout");
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    }
    // The receive task ended with them: the held message, then the closed channel for good.
    EXPECT_EQ(next_received(link.interface), held);
    EXPECT_EQ(next_received(link.interface), "Closed");
    EXPECT_EQ(next_received(link.interface), "Closed");
    EXPECT_EQ(next_received(copy), "Closed");

    EXPECT_EQ(out.lines(), test::kSetUpLines);
    EXPECT_EQ(err.text(), "");
}

}  // namespace
}  // namespace kiv
