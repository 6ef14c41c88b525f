// Ctrl-C and the link tasks, on the simulated network and a clock the test advances: a SIGINT
// while the tasks wait for work only makes them reopen their sockets; SIGINTs during the pause
// that follows end them, which closes the transmit queue and the receive broadcast. Each test
// runs in its own process, so the signals reach no other test's tasks.
#include "support/link.hpp"
#include "support/tx_bench.hpp"

#include <csignal>

#include <gtest/gtest.h>

namespace kiv {
namespace {

using namespace std::chrono_literals;
using test::LinkNetwork;
using test::next_peer_frame;
using test::next_received;
using test::send;

class LinkCtrlC : public test::AttachedLinkTest {
  protected:
    // A SIGINT, once the tasks have done all they had to do: only a wait sees it. The monitor,
    // waiting for its next state check, ends; both link tasks end their cycles and pause, which
    // shows as their two timers. The monitor's wait is due at the same time as the pauses, so
    // the pauses are looked for once it has ended: until then one task's pause and the monitor's
    // wait look like both pauses, while the other task may not have seen the SIGINT yet.
    void ctrl_c_while_waiting() {
        test::let_spawned_tasks_reach_their_wait();
        ASSERT_EQ(std::raise(SIGINT), 0);
        ASSERT_TRUE(test::finished_within(handles().handles[2], 10s)) << "the monitor goes on";
        const auto paused = clock().now() + kRetryPause;
        ASSERT_TRUE(clock().wait_for_deadlines({paused, paused}))
            << clock().deadlines().size() << " timers armed";
    }
};

TEST_F(LinkCtrlC, OneCtrlCWhileWaitingMakesTheTasksReopen) {
    KIV_LINK_TEST_IN_CHILD(LinkNetwork::Simulated);
    // With the connection record held, a task whose socket the Ctrl-C closed cannot reopen.
    test::HeldConnection held(link());
    ctrl_c_while_waiting();
    EXPECT_EQ(send(link(), TxPacket{0x101, {1}}), "Ok");
    ASSERT_TRUE(peer().write(test::make_frame(0x102, {2})));
    test::pass_link_pauses(clock(), 2);
    EXPECT_EQ(next_peer_frame(peer(), 200ms), "nothing");
    EXPECT_EQ(next_received(link(), 10ms), "nothing");

    held.release();
    EXPECT_EQ(next_peer_frame(peer()), "101#01");
    // The receive task is back too; the frame sent while it had no socket is lost. Whether it
    // was back in time for the echo of 0x101, and whether that echo reached it before the
    // probe from the peer did, is up to the scheduler.
    ASSERT_TRUE(test::probe_both_ways(link(), peer()));
    ASSERT_TRUE(peer().write(test::make_frame(0x103, {3})));
    std::string received = next_received(link());
    if (received == "RxMessage { cob_id: 257, data: [1, 0, 0, 0, 0, 0, 0, 0], len: 1 }") {
        received = next_received(link());
    }
    EXPECT_EQ(received, "RxMessage { cob_id: 259, data: [3, 0, 0, 0, 0, 0, 0, 0], len: 1 }");
    EXPECT_EQ(send(link(), TxPacket{0x104, {4}}), "Ok");
    EXPECT_EQ(next_peer_frame(peer()), "104#04");

    // The monitor ended silently, and nothing waits for time any more.
    EXPECT_TRUE(clock().deadlines().empty());
    EXPECT_EQ(out().lines(), test::kSetUpLines);
    EXPECT_EQ(err().text(), "");
}

TEST_F(LinkCtrlC, CtrlCDuringThePauseEndsTheTasks) {
    KIV_LINK_TEST_IN_CHILD(LinkNetwork::Simulated);
    ASSERT_TRUE(peer().write(test::make_frame(0x181, {1})));
    EXPECT_EQ(next_received(link()),
              "RxMessage { cob_id: 385, data: [1, 0, 0, 0, 0, 0, 0, 0], len: 1 }");
    // A message the subscription still holds when the task ends; another subscription shows
    // that it has been broadcast.
    CanOpenInterface witness = link().clone();
    ASSERT_TRUE(peer().write(test::make_frame(0x182, {2})));
    const std::string held = "RxMessage { cob_id: 386, data: [2, 0, 0, 0, 0, 0, 0, 0], len: 1 }";
    ASSERT_EQ(next_received(witness), held);

    // The first SIGINT ends the waits, the second falls into the 100 ms pause, which lasts
    // until the test moves the clock.
    ctrl_c_while_waiting();
    ASSERT_EQ(std::raise(SIGINT), 0);
    for (const rt::JoinHandle& task : handles().handles) {
        EXPECT_TRUE(test::finished_within(task, 10s));
    }
    EXPECT_TRUE(clock().deadlines().empty());

    // Every send by every holder now fails at once: time stands still, so a send that waited
    // for room would never end.
    CanOpenInterface copy = link().clone();
    for (CanOpenInterface* sender : {&link(), &copy}) {
        EXPECT_EQ(send(*sender, TxPacket{0x201, {1}}, 10s), "TxPackerTimeout");
    }
    // The receive task ended with them: the held message, then the closed channel for good.
    EXPECT_EQ(next_received(link()), held);
    EXPECT_EQ(next_received(link()), "Closed");
    EXPECT_EQ(next_received(link()), "Closed");
    EXPECT_EQ(next_received(copy), "Closed");

    EXPECT_EQ(out().lines(), test::kSetUpLines);
    EXPECT_EQ(err().text(), "");
}

}  // namespace
}  // namespace kiv
