#include "nmt_sync/nmt.hpp"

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
using test::finished_within;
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

// ---- Periodic task --------------------------------------------------------------------------

class NmtServerTest : public ::testing::Test {
  protected:
    TxBench bench;
    TxListener listener{*bench.queue()};
    Server server = Server::start(bench.interface().clone());

    // A setting published before the task first runs ends its first wait at once.
    void SetUp() override { test::let_spawned_tasks_reach_their_wait(); }
};

TEST_F(NmtServerTest, SendsNothingWithoutACommand) {
    std::this_thread::sleep_for(200ms);
    server.set_command_period(millis(10), std::nullopt, 5);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(listener.count(), 0u);
}

TEST_F(NmtServerTest, FirstFrameOnePeriodAfterTheSettingThenOneEveryPeriod) {
    const auto set_at = Clock::now();
    server.set_command_period(millis(100), NmtCmd::StartRemoteNode, 5);
    const auto seen = listener.wait_for(4);
    ASSERT_GE(seen.size(), 4u);
    EXPECT_GE(ms_between(set_at, seen[0].at), 100ms);
    EXPECT_LT(ms_between(set_at, seen[0].at), 1s);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].packet, nmt_frame(NmtCmd::StartRemoteNode, 5));
        if (i > 0) {
            // Seeing a frame late shortens the next gap: only half a period is certain.
            EXPECT_GE(ms_between(seen[i - 1].at, seen[i].at), 50ms);
            EXPECT_LT(ms_between(seen[i - 1].at, seen[i].at), 1s);
        }
    }
}

TEST_F(NmtServerTest, NodeIdsAreSentUnchanged) {
    for (const std::uint8_t node_id : {std::uint8_t{0}, std::uint8_t{200}}) {
        const std::size_t before = listener.count();
        server.set_command_period(millis(20), NmtCmd::ResetCommunication, node_id);
        // The frame of the previous setting may come first; the new one follows a period later.
        const auto seen = listener.wait_for(before + 2);
        ASSERT_GE(seen.size(), before + 2);
        EXPECT_EQ(seen.back().packet, nmt_frame(NmtCmd::ResetCommunication, node_id));
    }
}

// A publication while the task waits: one frame of the command in force at once; the new
// setting takes effect a new period later.
TEST(NmtServerChange, WhileRepeatingSendsTheOldCommandOnceAtOnce) {
    struct Case {
        const char* name;
        std::optional<NmtCmd> cmd;
        std::uint8_t node_id;
    };
    const Case cases[] = {
        {"new command", NmtCmd::StopRemoteNode, 7},
        {"same value again", NmtCmd::ResetNode, 3},
        {"no command", std::nullopt, 0},
    };
    const auto period = 500ms;
    const auto old_frame = nmt_frame(NmtCmd::ResetNode, 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TxBench bench;
        TxListener listener(*bench.queue());
        Server server = Server::start(bench.interface().clone());
        test::let_spawned_tasks_reach_their_wait();
        server.set_command_period(millis(500), NmtCmd::ResetNode, 3);
        ASSERT_EQ(listener.wait_for(1).size(), 1u);
        std::this_thread::sleep_for(period / 3);  // well inside the next wait

        const auto changed_at = Clock::now();
        server.set_command_period(millis(500), c.cmd, c.node_id);
        auto seen = listener.wait_for(2);
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[1].packet, old_frame);
        EXPECT_LT(ms_between(changed_at, seen[1].at), period * 3 / 5);

        if (c.cmd) {
            seen = listener.wait_for(3);
            ASSERT_EQ(seen.size(), 3u);
            EXPECT_EQ(seen[2].packet, nmt_frame(*c.cmd, c.node_id));
            EXPECT_GE(ms_between(changed_at, seen[2].at), period);
        } else {
            std::this_thread::sleep_for(period * 3 / 2);
            EXPECT_EQ(listener.count(), 2u);
        }
    }
}

TEST_F(NmtServerTest, PeriodZeroSendsBackToBackUntilStopped) {
    test::expect_back_to_back_until_stopped(
        listener, [&] { server.set_command_period(millis(0), NmtCmd::EnterPreOperational, 9); },
        [&] { server.set_command_period(millis(0), std::nullopt, 0); },
        nmt_frame(NmtCmd::EnterPreOperational, 9));
}

// Up to 2^64-1 ms, the most the caller can pass: no frame until the next publication, which
// sends one frame of the waiting command at once.
TEST(NmtServerHugePeriod, WaitsForTheNextPublication) {
    for (const rt::Duration huge :
         {millis(std::numeric_limits<std::uint64_t>::max()), rt::Duration::max()}) {
        SCOPED_TRACE(huge.secs);
        TxBench bench;
        TxListener listener(*bench.queue());
        Server server = Server::start(bench.interface().clone());
        test::let_spawned_tasks_reach_their_wait();
        server.set_command_period(huge, NmtCmd::StartRemoteNode, 1);
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(listener.count(), 0u);

        const auto changed_at = Clock::now();
        server.set_command_period(millis(500), NmtCmd::StopRemoteNode, 2);
        const auto seen = listener.wait_for(2);
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].packet, nmt_frame(NmtCmd::StartRemoteNode, 1));
        EXPECT_LT(ms_between(changed_at, seen[0].at), 300ms);
        EXPECT_EQ(seen[1].packet, nmt_frame(NmtCmd::StopRemoteNode, 2));
        EXPECT_GE(ms_between(changed_at, seen[1].at), 500ms);
    }
}

// The queue is full when the first frame is due: that frame is lost after 20 ms and not sent
// late; the next cycle starts after the failure and its frame goes out normally.
TEST(NmtServerFullQueue, LosesOnlyThatCyclesFrame) {
    TxBench bench(1);
    TxPacket filler{0x123, {}};
    ASSERT_EQ(bench.interface().tx().try_send(filler), rt::TrySend::Sent);
    Server server = Server::start(bench.interface().clone());
    test::let_spawned_tasks_reach_their_wait();
    const auto set_at = Clock::now();
    server.set_command_period(millis(200), NmtCmd::ResetNode, 4);

    std::this_thread::sleep_for(300ms);  // first frame due at 200 ms, given up at about 220 ms
    auto taken = bench.queue()->try_recv();
    ASSERT_TRUE(taken);
    EXPECT_EQ(*taken, (TxPacket{0x123, {}}));
    TxListener listener(*bench.queue());
    const auto seen = listener.wait_for(2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].packet, nmt_frame(NmtCmd::ResetNode, 4));
    EXPECT_GE(ms_between(set_at, seen[0].at), 400ms);
    EXPECT_GE(ms_between(seen[0].at, seen[1].at), 100ms);
}

// Moving a server over another closes the channel of the one it replaces; the moved-from
// handle publishes nowhere.
TEST(NmtServerMove, AssigningOverAServerStopsItsTask) {
    TxBench bench;
    TxListener listener(*bench.queue());
    Server first = Server::start(bench.interface().clone());
    Server second = Server::start(bench.interface().clone());
    first.set_command_period(millis(20), NmtCmd::StartRemoteNode, 1);
    second.set_command_period(millis(20), NmtCmd::StartRemoteNode, 2);
    listener.wait_for(6);
    first = std::move(second);
    second.set_command_period(millis(20), NmtCmd::StartRemoteNode, 3);  // holds nothing now
    std::this_thread::sleep_for(100ms);
    const std::size_t at_move = listener.count();
    std::this_thread::sleep_for(200ms);
    const auto seen = listener.seen();
    ASSERT_GT(seen.size(), at_move);
    for (std::size_t i = at_move; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].packet, nmt_frame(NmtCmd::StartRemoteNode, 2));
    }
}

// ---- The task once its server has gone --------------------------------------------------------

TEST(NmtServerTask, EndsWithoutAFrameOnceTheChannelCloses) {
    struct Case {
        const char* name;
        Control control;
    };
    const Case cases[] = {
        {"idle", Control{}},
        {"waiting a huge period", Control{rt::Duration::max(), {0x01, 5}}},
        {"waiting a period", Control{millis(300), {0x01, 5}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TxBench bench;
        TxListener listener(*bench.queue());
        auto [sender, receiver] = rt::make_watch(Control{});
        auto handle = rt::spawn(Server::task(bench.interface().clone(), std::move(receiver)));
        test::let_spawned_tasks_reach_their_wait();
        sender.send(c.control);
        std::this_thread::sleep_for(100ms);
        { auto dropped = std::move(sender); }
        EXPECT_TRUE(finished_within(handle, 2s));
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(listener.count(), 0u);
    }
}

// The server goes while the task cannot run, after a last publication or once the timer is due
// as well: whichever the task then finds first, it ends without a frame.
TEST(NmtServerTask, AClosedChannelOutweighsAPendingChangeOrADueTimer) {
    struct Case {
        const char* name;
        rt::Duration period;
        std::optional<Control> last;  // published just before the close
        int rounds;                   // the timer case is a coin toss per round
    };
    const Case cases[] = {
        {"publication, then close", rt::Duration::max(), Control{rt::Duration::max(), {0x02, 6}},
         1},
        {"timer due, then close", millis(100), std::nullopt, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < c.rounds; ++round) {
            test::expect_no_frame_after_a_close_while_held(Control{c.period, {0x01, 5}}, c.last, 0,
                                                           Server::task);
        }
    }
}

// Period 0 on a closed queue: every wait and every send completes at once. As many producers
// as the runtime has workers must still leave room for other tasks, and end with their servers.
TEST(NmtServerTask, PeriodZeroProducersLeaveTheRuntimeToOthers) {
    test::expect_period_zero_producers_leave_the_runtime_to_others(Control{millis(0), {0x01, 1}},
                                                                   Server::task);
}

// ---- On the simulated network -----------------------------------------------------------------

TEST(NmtServerOnTheBus, RepeatsTheCommandThenSendsOneLastFrame) {
    test::ScopedSimNet net;
    auto peer = test::open_peer();
    auto link = test::start_link("can0", std::nullopt);
    Server server = Server::start(link.interface.clone());
    std::this_thread::sleep_for(300ms);  // the transmit task opens its socket, the task runs

    const auto set_at = Clock::now();
    server.set_command_period(millis(100), NmtCmd::StartRemoteNode, 5);
    std::vector<Clock::time_point> times;
    for (int i = 0; i < 3; ++i) {
        auto frame = test::read_frame(peer);
        ASSERT_TRUE(frame);
        times.push_back(Clock::now());
        EXPECT_TRUE(test::same_frame(*frame, test::make_frame(0x000, {0x01, 0x05})));
    }
    EXPECT_GE(ms_between(set_at, times[0]), 100ms);
    EXPECT_GE(ms_between(times[0], times[1]), 50ms);
    EXPECT_GE(ms_between(times[1], times[2]), 50ms);

    std::this_thread::sleep_for(30ms);
    server.set_command_period(millis(100), std::nullopt, 0);
    auto last = test::read_frame(peer);
    ASSERT_TRUE(last);
    EXPECT_TRUE(test::same_frame(*last, test::make_frame(0x000, {0x01, 0x05})));
    EXPECT_FALSE(test::read_frame(peer, 400ms));
}

}  // namespace
}  // namespace kiv::nmt
