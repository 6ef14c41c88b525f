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
using test::millis;
using test::ms_between;
using test::TxBench;
using Clock = test::TxListener::Clock;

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

// The periodic task: periodic_test.cpp, with the NMT master's.

// ---- On the simulated network -----------------------------------------------------------------

// The link's tasks outlive the test: it runs in a process of its own.
class SyncServerOnTheBus : public test::LinkTest {};

TEST_F(SyncServerOnTheBus, SendsAtOnceThenEveryPeriodUntilStopped) {
    KIV_LINK_TEST_IN_CHILD(test::LinkNetwork::Simulated);
    test::AttachedLink started;
    ASSERT_TRUE(started.attached);
    auto& peer = started.peer;
    auto& link = started.link;
    Server server = Server::start(link.interface.clone());
    test::let_spawned_tasks_reach_their_wait();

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

    server.set_period(std::nullopt);
    EXPECT_FALSE(test::read_frame(peer, 600ms));
}

}  // namespace
}  // namespace kiv::sync
