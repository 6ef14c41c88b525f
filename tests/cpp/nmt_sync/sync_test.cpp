#include "nmt_sync/sync.hpp"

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

namespace kiv::sync {
namespace {

using namespace std::chrono_literals;
using test::finished_within;
using test::millis;
using test::ms_between;
using test::TxBench;
using test::TxListener;
using Clock = TxListener::Clock;

const TxPacket kSyncFrame{0x080, {}};

// ---- One-shot send --------------------------------------------------------------------------

TEST(SyncSend, QueuesAnEmptyFrameOnCobId80AndResolvesOnceQueued) {
    TxBench bench;
    auto sent = test::run(send_sync(bench.interface()));
    EXPECT_TRUE(sent.ok());
    auto queued = bench.queue()->try_recv();  // still there: nobody took it to the bus
    ASSERT_TRUE(queued);
    EXPECT_EQ(*queued, kSyncFrame);
}

TEST(SyncSend, FullQueueGivesTxPackerTimeoutAfterTheLimitAndClosedAtOnce) {
    test::expect_refused_when_full_then_closed(
        [](CanOpenInterface& interface) { return send_sync(interface); });
}

// ---- Periodic task --------------------------------------------------------------------------

class SyncServerTest : public ::testing::Test {
  protected:
    TxBench bench;
    TxListener listener{*bench.queue()};
    Server server = Server::start(bench.interface().clone());

    // Let the task reach its first wait, so every publication below finds it waiting.
    void SetUp() override { test::let_spawned_tasks_reach_their_wait(); }
};

TEST_F(SyncServerTest, SendsNothingWithoutAPeriod) {
    std::this_thread::sleep_for(200ms);
    server.set_period(std::nullopt);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(listener.count(), 0u);
}

TEST_F(SyncServerTest, FirstFrameAtOnceThenOneEveryPeriod) {
    const auto set_at = Clock::now();
    server.set_period(millis(200));
    const auto seen = listener.wait_for(4);
    ASSERT_GE(seen.size(), 4u);
    EXPECT_LT(ms_between(set_at, seen[0].at), 150ms);
    EXPECT_GE(ms_between(set_at, seen[3].at), 600ms);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].packet, kSyncFrame);
        if (i > 0) {
            // Seeing a frame late shortens the next gap: only half a period is certain.
            EXPECT_GE(ms_between(seen[i - 1].at, seen[i].at), 100ms);
            EXPECT_LT(ms_between(seen[i - 1].at, seen[i].at), 2s);
        }
    }
}

// A period published while the task waits: one SYNC at once, then the new rhythm. An absent
// period: no further SYNC at all.
TEST(SyncServerChange, WhileRunning) {
    struct Case {
        const char* name;
        std::optional<std::uint64_t> period_ms;
    };
    const Case cases[] = {
        {"new period", 700},
        {"same period again", 500},
        {"no period", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TxBench bench;
        TxListener listener(*bench.queue());
        Server server = Server::start(bench.interface().clone());
        test::let_spawned_tasks_reach_their_wait();
        server.set_period(millis(500));
        ASSERT_EQ(listener.wait_for(1).size(), 1u);
        std::this_thread::sleep_for(150ms);  // well inside the wait

        const auto changed_at = Clock::now();
        if (c.period_ms) {
            server.set_period(millis(*c.period_ms));
            const auto seen = listener.wait_for(3);
            ASSERT_EQ(seen.size(), 3u);
            EXPECT_LT(ms_between(changed_at, seen[1].at), 300ms);
            EXPECT_GE(ms_between(changed_at, seen[2].at), std::chrono::milliseconds(*c.period_ms));
        } else {
            server.set_period(std::nullopt);
            std::this_thread::sleep_for(750ms);
            EXPECT_EQ(listener.count(), 1u);
        }
    }
}

TEST_F(SyncServerTest, PeriodZeroSendsBackToBackUntilStopped) {
    test::expect_back_to_back_until_stopped(
        listener, [&] { server.set_period(millis(0)); }, [&] { server.set_period(std::nullopt); },
        kSyncFrame);
}

// Up to 2^64-1 ms, the most the caller can pass: one SYNC at once, then none until the next
// publication.
TEST(SyncServerHugePeriod, OneFrameThenNoneUntilTheNextPublication) {
    for (const rt::Duration huge :
         {millis(std::numeric_limits<std::uint64_t>::max()), rt::Duration::max()}) {
        SCOPED_TRACE(huge.secs);
        TxBench bench;
        TxListener listener(*bench.queue());
        Server server = Server::start(bench.interface().clone());
        test::let_spawned_tasks_reach_their_wait();
        server.set_period(huge);
        ASSERT_EQ(listener.wait_for(1).size(), 1u);
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(listener.count(), 1u);

        const auto changed_at = Clock::now();
        server.set_period(millis(500));
        const auto seen = listener.wait_for(3);
        ASSERT_EQ(seen.size(), 3u);
        EXPECT_LT(ms_between(changed_at, seen[1].at), 300ms);
        EXPECT_GE(ms_between(changed_at, seen[2].at), 500ms);
    }
}

// The queue is full when the first SYNC is due: it is lost after 20 ms and not sent late; the
// wait that follows runs its whole period.
TEST(SyncServerFullQueue, LosesOnlyThatCyclesFrame) {
    TxBench bench(1);
    TxPacket filler{0x123, {}};
    ASSERT_EQ(bench.interface().tx().try_send(filler), rt::TrySend::Sent);
    Server server = Server::start(bench.interface().clone());
    test::let_spawned_tasks_reach_their_wait();
    const auto set_at = Clock::now();
    server.set_period(millis(200));

    std::this_thread::sleep_for(100ms);  // the first SYNC was given up at about 20 ms
    auto taken = bench.queue()->try_recv();
    ASSERT_TRUE(taken);
    EXPECT_EQ(*taken, (TxPacket{0x123, {}}));
    TxListener listener(*bench.queue());
    const auto seen = listener.wait_for(2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].packet, kSyncFrame);
    EXPECT_GE(ms_between(set_at, seen[0].at), 200ms);
    EXPECT_GE(ms_between(seen[0].at, seen[1].at), 100ms);
}

// ---- The task once its server has gone --------------------------------------------------------

TEST(SyncServerTask, EndsWithoutAFurtherFrameOnceTheChannelCloses) {
    struct Case {
        const char* name;
        Period period;
        std::size_t frames;  // sent at once when the period was published
    };
    const Case cases[] = {
        {"idle", std::nullopt, 0},
        {"waiting a huge period", rt::Duration::max(), 1},
        {"waiting a period", millis(300), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TxBench bench;
        TxListener listener(*bench.queue());
        auto [sender, receiver] = rt::make_watch(Period{});
        auto handle = rt::spawn(Server::task(bench.interface().clone(), std::move(receiver)));
        test::let_spawned_tasks_reach_their_wait();
        sender.send(c.period);
        std::this_thread::sleep_for(100ms);
        { auto dropped = std::move(sender); }
        EXPECT_TRUE(finished_within(handle, 2s));
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(listener.count(), c.frames);
    }
}

// The server goes while the task cannot run, after a last publication or once the timer is due
// as well: whichever the task then finds first, it ends without a further frame.
TEST(SyncServerTask, AClosedChannelOutweighsAPendingChangeOrADueTimer) {
    struct Case {
        const char* name;
        Period period;               // in force before the close
        std::optional<Period> last;  // published just before the close
        int rounds;                  // the timer case is a coin toss per round
    };
    const Case cases[] = {
        {"idle, publication, then close", std::nullopt, Period{millis(10)}, 1},
        {"waiting, publication, then close", rt::Duration::max(), Period{millis(10)}, 1},
        {"timer due, then close", millis(100), std::nullopt, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < c.rounds; ++round) {
            test::expect_no_frame_after_a_close_while_held(c.period, c.last, c.period ? 1 : 0,
                                                           Server::task);
        }
    }
}

// Period 0 on a closed queue: every send and every wait completes at once. As many producers
// as the runtime has workers must still leave room for other tasks, and end with their servers.
TEST(SyncServerTask, PeriodZeroProducersLeaveTheRuntimeToOthers) {
    test::expect_period_zero_producers_leave_the_runtime_to_others(Period{millis(0)}, Server::task);
}

// ---- On the simulated network -----------------------------------------------------------------

TEST(SyncServerOnTheBus, SendsAtOnceThenEveryPeriodUntilStopped) {
    test::ScopedSimNet net;
    auto peer = test::open_peer();
    auto link = test::start_link("can0", std::nullopt);
    Server server = Server::start(link.interface.clone());
    std::this_thread::sleep_for(300ms);  // the transmit task opens its socket, the task runs

    const auto set_at = Clock::now();
    server.set_period(millis(300));
    std::vector<Clock::time_point> times;
    for (int i = 0; i < 3; ++i) {
        auto frame = test::read_frame(peer);
        ASSERT_TRUE(frame);
        times.push_back(Clock::now());
        EXPECT_TRUE(test::same_frame(*frame, test::make_frame(0x080)));
    }
    EXPECT_LT(ms_between(set_at, times[0]), 200ms);
    EXPECT_GE(ms_between(times[0], times[1]), 150ms);
    EXPECT_GE(ms_between(times[1], times[2]), 150ms);

    std::this_thread::sleep_for(100ms);
    server.set_period(std::nullopt);
    EXPECT_FALSE(test::read_frame(peer, 600ms));
}

}  // namespace
}  // namespace kiv::sync
