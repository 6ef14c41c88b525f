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

// The link's tasks outlive the test: it runs in a process of its own, on a clock it advances.
class SyncServerOnTheBus : public test::AttachedLinkTest {};

TEST_F(SyncServerOnTheBus, SendsAtOnceThenEveryPeriodUntilStopped) {
    KIV_LINK_TEST_IN_CHILD(test::LinkNetwork::Simulated);
    Server server = Server::start(link().clone());
    test::let_spawned_tasks_reach_their_wait();

    // The producer sends, then waits a period: 300 ms, three of the monitor's checks.
    const auto set_at = clock().now();
    server.set_period(millis(300));
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            const auto next = set_at + i * 300ms;
            for (auto check = clock().now() + 100ms; check <= next; check += 100ms) {
                ASSERT_TRUE(clock().wait_for_deadlines({check, next})) << "frame " << i;
                EXPECT_FALSE(test::next_peer_can_frame(peer(), 0ms)) << "frame " << i;
                clock().advance(100ms);
            }
        }
        auto frame = test::next_peer_can_frame(peer());
        ASSERT_TRUE(frame) << "frame " << i;
        EXPECT_TRUE(test::same_frame(*frame, test::make_frame(0x080)));
    }

    // Stopped while it waits: no frame more, and no timer but the monitor's.
    const auto next = set_at + 900ms;
    ASSERT_TRUE(clock().wait_for_deadlines({clock().now() + 100ms, next}));
    server.set_period(std::nullopt);
    ASSERT_TRUE(clock().wait_for_deadlines({clock().now() + 100ms}));
    for (int check = 0; check < 4; ++check) {
        test::pass_link_pauses(clock(), 1);
    }
    EXPECT_FALSE(test::next_peer_can_frame(peer(), 200ms));
}

}  // namespace
}  // namespace kiv::sync
