#include "nmt_sync/nmt.hpp"

#include "rt/clock.hpp"
#include "rt/runtime.hpp"
#include "support/link.hpp"
#include "support/run.hpp"
#include "support/simnet.hpp"
#include "support/tx_bench.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

namespace kiv::nmt {
namespace {

using namespace std::chrono_literals;
using test::millis;
using test::ms_between;
using test::TxBench;
using test::TxListener;
using Clock = TxListener::Clock;

TxPacket nmt_frame(NmtCmd cmd, std::uint8_t node_id) {
    return TxPacket{0x000, {static_cast<std::uint8_t>(cmd), node_id}};
}

TEST(NmtControl, StartsWithTheLargestPeriodAndNoCommand) {
    const Control initial;
    EXPECT_EQ(initial.period, rt::Duration::max());
    EXPECT_FALSE(initial.has_command());
    EXPECT_EQ(to_string(initial),
              "Control { period: Duration { secs: 18446744073709551615, nanos: 999999999 }, "
              "command: [0, 0] }");
    EXPECT_EQ(to_string(NmtCmd::EnterPreOperational), "NmtCmd.EnterPreOperational");
}

// ---- One-shot send --------------------------------------------------------------------------

TEST(NmtSendCommand, QueuesTwoBytesOnCobIdZeroForEveryCommandAndNodeId) {
    struct Case {
        NmtCmd cmd;
        std::uint8_t node_id;
        std::vector<std::uint8_t> data;
    };
    const Case cases[] = {
        {NmtCmd::StartRemoteNode, 0, {0x01, 0x00}},       {NmtCmd::StopRemoteNode, 5, {0x02, 0x05}},
        {NmtCmd::EnterPreOperational, 127, {0x80, 0x7f}}, {NmtCmd::ResetNode, 200, {0x81, 0xc8}},
        {NmtCmd::ResetCommunication, 255, {0x82, 0xff}},
    };
    TxBench bench;
    for (const Case& c : cases) {
        SCOPED_TRACE(to_string(c.cmd));
        auto sent = test::run(send_command(bench.interface(), c.cmd, c.node_id));
        EXPECT_TRUE(sent.ok());
        // Resolved with the packet still in the queue: nobody has taken it to the bus.
        auto queued = bench.queue()->try_recv();
        ASSERT_TRUE(queued);
        EXPECT_EQ(*queued, (TxPacket{0x000, c.data}));
    }
}

TEST(NmtSendCommand, FullQueueGivesTxPackerTimeoutAfterTheLimitAndClosedAtOnce) {
    test::expect_refused_when_full_then_closed(
        [](CanOpenInterface& interface) { return send_command(interface, NmtCmd::ResetNode, 1); });
}

// ---- Periodic task (what it shares with the SYNC producer: periodic_test.cpp) ----------------

class NmtServerTest : public ::testing::Test {
  protected:
    rt::ManualClock clock;
    TxBench bench;
    TxListener listener{*bench.queue()};
    Server server = Server::start(bench.interface().clone());

    void SetUp() override { test::let_spawned_tasks_reach_their_wait(); }
    void expect_waiting_until(rt::Clock::time_point deadline) {
        EXPECT_TRUE(clock.wait_for_deadlines({deadline})) << "the timer ends at another time";
    }
};

TEST_F(NmtServerTest, NodeIdsAreSentUnchanged) {
    // Each setting with a period of its own: the task's wait for the new period is then told
    // from its wait for the old one, which ends at the same time when the periods are equal.
    struct Round {
        std::uint8_t node_id;
        std::chrono::milliseconds period;
    };
    for (const Round round : {Round{0, 20ms}, Round{200, 30ms}}) {
        SCOPED_TRACE(int{round.node_id});
        server.set_command_period(millis(round.period.count()), NmtCmd::ResetCommunication,
                                  round.node_id);
        expect_waiting_until(clock.now() + round.period);
        const std::size_t before = listener.count_drained();  // the previous setting's, at once
        clock.advance_to_next();
        expect_waiting_until(clock.now() + round.period);
        const auto seen = listener.wait_for(before + 1);
        ASSERT_EQ(seen.size(), before + 1);
        EXPECT_EQ(seen.back().packet, nmt_frame(NmtCmd::ResetCommunication, round.node_id));
    }
}

// A new command published while the task waits: one frame of the command in force at once, the
// new one a period after the publication.
TEST_F(NmtServerTest, ANewCommandFollowsOneFrameOfTheOldAtOnce) {
    server.set_command_period(millis(500), NmtCmd::ResetNode, 3);
    const auto set_at = clock.now();
    expect_waiting_until(set_at + 500ms);
    clock.advance_to_next();
    expect_waiting_until(set_at + 1000ms);
    clock.advance(150ms);  // well inside the next wait
    const auto changed_at = clock.now();
    server.set_command_period(millis(500), NmtCmd::StopRemoteNode, 7);
    expect_waiting_until(changed_at + 500ms);
    clock.advance_to_next();
    expect_waiting_until(changed_at + 1000ms);
    const auto seen = listener.wait_for(3);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].packet, nmt_frame(NmtCmd::ResetNode, 3));
    EXPECT_EQ(seen[1].packet, nmt_frame(NmtCmd::ResetNode, 3));
    EXPECT_EQ(seen[2].packet, nmt_frame(NmtCmd::StopRemoteNode, 7));
    EXPECT_EQ(listener.count_drained(), 3u);
}

// Moving a server over another closes the channel of the one it replaces; the moved-from
// handle publishes nowhere.
TEST_F(NmtServerTest, AssigningOverAServerStopsItsTask) {
    Server second = Server::start(bench.interface().clone());
    test::let_spawned_tasks_reach_their_wait();
    server.set_command_period(millis(20), NmtCmd::StartRemoteNode, 1);
    second.set_command_period(millis(20), NmtCmd::StartRemoteNode, 2);
    const auto first_due = clock.now() + 20ms;
    ASSERT_TRUE(clock.wait_for_deadlines({first_due, first_due}));
    server = std::move(second);
    second.set_command_period(millis(20), NmtCmd::StartRemoteNode, 3);  // holds nothing now
    ASSERT_TRUE(clock.wait_for_deadlines({first_due}));                 // the first task has ended
    for (int i = 1; i <= 3; ++i) {
        clock.advance_to_next();
        ASSERT_TRUE(clock.wait_for_deadlines({first_due + i * 20ms}));
    }
    const auto seen = listener.wait_for(3);
    ASSERT_EQ(seen.size(), 3u);
    for (const auto& s : seen) {
        EXPECT_EQ(s.packet, nmt_frame(NmtCmd::StartRemoteNode, 2));
    }
    EXPECT_EQ(listener.count_drained(), 3u);
}

// ---- On the simulated network -----------------------------------------------------------------

// The link's tasks outlive the test: it runs in a process of its own, on a clock it advances.
class NmtServerOnTheBus : public test::AttachedLinkTest {};

TEST_F(NmtServerOnTheBus, RepeatsTheCommandThenSendsOneLastFrame) {
    KIV_LINK_TEST_IN_CHILD(test::LinkNetwork::Simulated);
    Server server = Server::start(link().clone());
    test::let_spawned_tasks_reach_their_wait();

    // The master waits a period, then sends; the monitor's state checks fall on the same times.
    server.set_command_period(millis(100), NmtCmd::StartRemoteNode, 5);
    for (int i = 0; i < 3; ++i) {
        const auto due = clock().now() + 100ms;
        ASSERT_TRUE(clock().wait_for_deadlines({due, due})) << "period " << i;
        EXPECT_FALSE(test::next_peer_can_frame(peer(), 0ms)) << "period " << i;
        clock().advance(100ms);
        auto frame = test::next_peer_can_frame(peer());
        ASSERT_TRUE(frame);
        EXPECT_TRUE(test::same_frame(*frame, test::make_frame(0x000, {0x01, 0x05})));
    }

    // Published once the task waits again, having read the command before its wait: a frame
    // of that command ends the wait. (Published before, it would be read before the wait.)
    const auto due = clock().now() + 100ms;
    ASSERT_TRUE(clock().wait_for_deadlines({due, due}));
    server.set_command_period(millis(100), std::nullopt, 0);
    auto last = test::next_peer_can_frame(peer());
    ASSERT_TRUE(last);
    EXPECT_TRUE(test::same_frame(*last, test::make_frame(0x000, {0x01, 0x05})));
    // Then the master waits for a command, with no timer: the monitor's is the only one.
    ASSERT_TRUE(clock().wait_for_deadlines({due}));
    test::pass_link_pauses(clock(), 1);
    EXPECT_FALSE(test::next_peer_can_frame(peer(), 200ms));
}

}  // namespace
}  // namespace kiv::nmt
