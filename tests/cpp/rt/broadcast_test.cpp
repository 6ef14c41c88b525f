/*
 * Tests for the broadcast channel: a sender made with a capacity hands out subscriptions, each
 * reading only values sent after it subscribed. When a subscription falls more than a capacity
 * behind, it gets one Lagged report with the number of values it missed, then reads the oldest
 * values still held. Once the sender is destroyed and held values are read, every receive reports
 * Closed. Receives come as a non-blocking try, an awaitable, and a blocking call with a time limit
 * that yields nullopt on timeout.
 */
#include "rt/broadcast.hpp"
#include "rt/runtime.hpp"
#include "rt/sleep.hpp"
#include "support/rt.hpp"
#include "support/run.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace kiv::rt {
namespace {

using namespace std::chrono_literals;
using test::SteadyClock;

TEST(RtBroadcast, ASubscriptionSeesOnlyValuesSentAfterIt) {
    auto tx = make_broadcast<int>(8);
    tx.send(1);
    auto sub = tx.subscribe();
    EXPECT_EQ(sub.try_recv(), std::nullopt);
    tx.send(2);
    // The resubscribed copy starts at the current end, so it sees 3 but not 2, while sub keeps its
    // own place.
    auto later = sub.resubscribe();
    tx.send(3);
    EXPECT_EQ(sub.try_recv(), Received<int>(2));
    EXPECT_EQ(sub.try_recv(), Received<int>(3));
    EXPECT_EQ(sub.try_recv(), std::nullopt);
    EXPECT_EQ(later.try_recv(), Received<int>(3));
    EXPECT_EQ(later.try_recv(), std::nullopt);
}

TEST(RtBroadcast, AFallenBehindSubscriptionIsToldHowManyItMissedThenReadsTheOldestHeld) {
    struct Case {
        std::size_t capacity;
        int sent;
        std::uint64_t missed;  // 0: no report
    };
    // For example, capacity 4 with 10 sent keeps only 6..9, so the first receive reports
    // Lagged{6}; capacity 128 with 300 sent reports 172 and then reads 172..299.
    for (const Case c :
         {Case{4, 4, 0}, Case{4, 5, 1}, Case{4, 10, 6}, Case{128, 129, 1}, Case{128, 300, 172}}) {
        SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << ", sent " << c.sent);
        auto tx = make_broadcast<int>(c.capacity);
        auto sub = tx.subscribe();
        for (int i = 0; i < c.sent; ++i) {
            tx.send(i);
        }
        if (c.missed > 0) {
            EXPECT_EQ(sub.try_recv(), Received<int>(Lagged{c.missed}));
        }
        // After a lag, reading resumes at the value numbered by the missed count, which is the
        // oldest still held.
        for (int i = static_cast<int>(c.missed); i < c.sent; ++i) {
            ASSERT_EQ(sub.try_recv(), Received<int>(i));
        }
        EXPECT_EQ(sub.try_recv(), std::nullopt);
    }
}

TEST(RtBroadcast, ReportsClosedOnEveryReceiveOnceTheSenderIsGoneAndHeldValuesAreRead) {
    auto tx = std::make_unique<BroadcastSender<int>>(make_broadcast<int>(2));
    auto sub = tx->subscribe();
    for (int i = 0; i < 3; ++i) {
        tx->send(i);
    }
    // Capacity 2 and three sends: value 0 was overwritten, so one is missed before 1 and 2.
    EXPECT_EQ(sub.try_recv(), Received<int>(Lagged{1}));
    EXPECT_EQ(sub.try_recv(), Received<int>(1));
    tx.reset();
    // Destroying the sender does not drop the value still held; Closed comes only after it is
    // read.
    EXPECT_EQ(sub.try_recv(), Received<int>(2));
    EXPECT_EQ(sub.try_recv(), Received<int>(Closed{}));
    EXPECT_EQ(test::run(sub.recv()), Received<int>(Closed{}));
    EXPECT_EQ(sub.recv_blocking_for(10s), Received<int>(Closed{}));
}

TEST(RtBroadcast, DiscardingWaitingValuesDropsThemAndALagButNotLaterValuesOrTheEnd) {
    auto tx = std::make_unique<BroadcastSender<int>>(make_broadcast<int>(4));
    auto sub = tx->subscribe();
    auto other = tx->subscribe();
    // Seven sends into four slots leave 3..6 and a pending lag; sending 7 later pushes out 3, so
    // other lags by 4.
    for (int i = 0; i < 7; ++i) {  // more than held: a lag waits too
        tx->send(i);
    }
    sub.discard_waiting();
    EXPECT_EQ(sub.try_recv(), std::nullopt);
    sub.discard_waiting();  // nothing waiting: nothing changes
    tx->send(7);
    EXPECT_EQ(sub.try_recv(), Received<int>(7));
    EXPECT_EQ(other.try_recv(), Received<int>(Lagged{4}));  // other subscriptions keep theirs
    tx.reset();
    sub.discard_waiting();
    EXPECT_EQ(sub.try_recv(), Received<int>(Closed{}));
}

TEST(RtBroadcast, RecvWaitsAndIsWokenByTheSenderGoing) {
    auto tx = std::make_unique<BroadcastSender<int>>(make_broadcast<int>(4));
    auto sub = tx->subscribe();
    auto receiving = test::spawn_future(sub.recv());
    EXPECT_FALSE(test::ready_within(receiving, 30ms));
    // A send from another thread must wake the pending awaitable receive.
    std::thread([&] { tx->send(5); }).join();
    ASSERT_TRUE(test::ready_within(receiving, 5s));
    EXPECT_EQ(receiving.get(), Received<int>(5));

    receiving = test::spawn_future(sub.recv());
    EXPECT_FALSE(test::ready_within(receiving, 30ms));
    // Destroying the sender from another thread must also wake a waiting receive, which then
    // yields Closed.
    std::thread([&] { tx.reset(); }).join();
    ASSERT_TRUE(test::ready_within(receiving, 5s));
    EXPECT_EQ(receiving.get(), Received<int>(Closed{}));
}

TEST(RtBroadcast, BlockingReceiveGivesUpAfterItsLimit) {
    auto tx = make_broadcast<int>(4);
    auto sub = tx.subscribe();
    const auto began = SteadyClock::now();
    EXPECT_EQ(sub.recv_blocking_for(50ms), std::nullopt);
    const auto took = SteadyClock::now() - began;
    // The receive must last at least its limit; the upper bound only catches a hang.
    EXPECT_GE(took, 50ms);
    EXPECT_LT(took, 5s);
}

// A limit far beyond any clock (a caller's "wait for ever") must still wait, not overflow
// into an instant timeout.
TEST(RtBroadcast, BlockingReceiveWithAnEndlessLimitWaitsForTheValue) {
    auto tx = make_broadcast<int>(4);
    auto sub = tx.subscribe();
    std::thread sender([&] {
        std::this_thread::sleep_for(50ms);
        tx.send(9);
    });
    EXPECT_EQ(sub.recv_blocking_for(std::chrono::nanoseconds::max()), Received<int>(9));
    sender.join();
}

// A plain thread reads with the blocking receive while a task on the pool sends: every value
// comes in order, or is accounted for by a Lagged report, and the end is Closed.
TEST(RtBroadcast, BlockingReceiveFromAThreadFollowsATaskSending) {
    // The stress divisor shrinks the run count for slower builds.
    const int total = 20'000 / test::kStressDivisor;
    auto tx = std::make_shared<BroadcastSender<int>>(make_broadcast<int>(128));
    auto sub = tx->subscribe();
    auto send_all = [](std::shared_ptr<BroadcastSender<int>> tx,
                       int total) -> asio::awaitable<void> {
        for (int i = 0; i < total; ++i) {
            tx->send(i);
            if (i % 100 == 0) {
                // The pause every 100 values lets the reader drain the buffer and block, so both
                // the waiting path and the lag path get exercised.
                co_await sleep_for(100us);  // let the reader catch up and block now and then
            }
        }
    };
    auto sending = test::spawn_future(send_all(std::move(tx), total));

    int expected = 0;
    std::uint64_t missed = 0;
    bool closed = false;
    while (!closed) {
        auto got = sub.recv_blocking_for(10s);
        ASSERT_TRUE(got.has_value()) << "nothing arrived for 10 s after " << expected;
        if (auto* value = std::get_if<int>(&*got)) {
            ASSERT_EQ(*value, expected);
            ++expected;
        } else if (auto* lagged = std::get_if<Lagged>(&*got)) {
            missed += lagged->missed;
            // Skipping by the missed count keeps the next delivered value equal to expected, so
            // order is still checked across a lag.
            expected += static_cast<int>(lagged->missed);
        } else {
            closed = true;
        }
    }
    EXPECT_EQ(expected, total);
    // At least some values must have arrived in order rather than all being lost to lag.
    EXPECT_LT(missed, static_cast<std::uint64_t>(total));
    ASSERT_TRUE(test::ready_within(sending, 5s));
    // With a zero limit, a closed subscription still reports Closed at once rather than timing
    // out.
    EXPECT_EQ(sub.recv_blocking_for(0ms), Received<int>(Closed{}));
}

}  // namespace
}  // namespace kiv::rt
