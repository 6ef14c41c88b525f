/*
 * Tests the watch channel: a sender publishes versions of one value, a receiver borrows the latest
 * without marking it seen and waits for changes, and dropping either end closes the channel for
 * the other. wait_changed races changed_event against a Sleep to tell a pending change from none.
 * A last test checks that move-assigning over watch, queue and broadcast handles closes the
 * channel the old handle held.
 */
#include "rt/watch.hpp"
#include "rt/broadcast.hpp"
#include "rt/queue.hpp"
#include "rt/sleep.hpp"
#include "support/rt.hpp"
#include "support/run.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace kiv::rt {
namespace {

using namespace std::chrono_literals;

// Index 0 when a change (or the close) was reported within `limit`, 1 when the timer won.
std::size_t wait_changed(WatchReceiver<int>& rx, Clock::duration limit) {
    // run blocks until the select finishes, so rx is only used by reference while the call lasts.
    return test::run([&]() -> asio::awaitable<std::size_t> {
        auto changed = rx.changed_event();
        Sleep timer(limit);
        co_return co_await select(changed, timer);
    }());
}

TEST(RtWatch, TheInitialValueCountsAsSeen) {
    auto [tx, rx] = make_watch<int>(1);
    EXPECT_EQ(rx.borrow(), 1);
    // The timer winning shows no change is pending straight after make_watch.
    EXPECT_EQ(wait_changed(rx, 30ms), 1u);
}

TEST(RtWatch, BorrowDoesNotMarkSeenAndChangedMarksSeen) {
    auto [tx, rx] = make_watch<int>(0);
    EXPECT_TRUE(tx.send(5));
    EXPECT_EQ(rx.borrow(), 5);
    EXPECT_EQ(rx.borrow(), 5);
    EXPECT_EQ(wait_changed(rx, 5s), 0u);  // at once: the borrow left it unseen
    EXPECT_EQ(wait_changed(rx, 30ms), 1u);
    EXPECT_EQ(rx.borrow(), 5);
}

TEST(RtWatch, ASlowReaderSeesOnlyTheLatestOfSeveralPublications) {
    auto [tx, rx] = make_watch<int>(0);
    // Three sends make three versions; one changed() reports Changed once and marks the latest
    // seen.
    tx.send(1);
    tx.send(2);
    tx.send(2);  // an equal value is a new version all the same
    EXPECT_EQ(test::run(rx.changed()), Change::Changed);
    EXPECT_EQ(rx.borrow(), 2);
    EXPECT_EQ(wait_changed(rx, 30ms), 1u);
}

TEST(RtWatch, APublicationWakesAWaitingReader) {
    auto [tx, rx] = make_watch<int>(0);
    auto waiting = test::spawn_future(rx.changed());
    EXPECT_FALSE(test::ready_within(waiting, 30ms));
    std::thread([&tx] { tx.send(7); }).join();
    ASSERT_TRUE(test::ready_within(waiting, 5s));
    EXPECT_EQ(waiting.get(), Change::Changed);
    EXPECT_EQ(rx.borrow(), 7);
}

TEST(RtWatch, ReportsClosedAfterTheLastChangeOnceTheSenderIsGoneAndNeverBlocksAgain) {
    auto [tx, rx] = make_watch<int>(0);
    {
        // The sender sends 3 and is destroyed at the end of this scope, so the receiver sees the
        // change before the close.
        auto sender = std::move(tx);
        sender.send(3);
    }
    EXPECT_EQ(test::run(rx.changed()), Change::Changed);
    EXPECT_EQ(rx.borrow(), 3);
    auto repeat = [&]() -> asio::awaitable<int> {
        int closed = 0;
        for (int i = 0; i < 1000; ++i) {
            // Every call after the close returns Closed at once; 1000 calls within 5 s show none
            // of them blocks.
            closed += co_await rx.changed() == Change::Closed;
        }
        co_return closed;
    };
    EXPECT_EQ(test::run(repeat(), std::chrono::seconds(5)), 1000);
}

TEST(RtWatch, TheSenderGoingWakesAWaitingReader) {
    auto [sender, rx] = make_watch<int>(0);
    auto tx = std::make_unique<WatchSender<int>>(std::move(sender));
    auto waiting = test::spawn_future(rx.changed());
    EXPECT_FALSE(test::ready_within(waiting, 30ms));
    // Destroying the sender on another thread must wake the parked reader with Closed.
    std::thread([&tx] { tx.reset(); }).join();
    ASSERT_TRUE(test::ready_within(waiting, 5s));
    EXPECT_EQ(waiting.get(), Change::Closed);
}

TEST(RtWatch, SendReportsAGoneReceiver) {
    auto [tx, rx] = make_watch<int>(0);
    { auto gone = std::move(rx); }
    // With the receiver dropped, send returns false.
    EXPECT_FALSE(tx.send(1));
}

}  // namespace
}  // namespace kiv::rt

namespace kiv::rt {

TEST(RtMoveAssign, TakingOverAHandleClosesTheOldChannel) {
    auto [tx1, rx1] = make_watch<int>(0);
    auto [tx2, rx2] = make_watch<int>(0);
    // The move drops tx1's old channel, so rx1 sees Closed; the queue and broadcast cases below
    // check the same for a receiver and a broadcast sender.
    tx1 = std::move(tx2);
    EXPECT_EQ(test::run(rx1.changed()), Change::Closed);

    auto [qtx1, qrx1] = make_queue<int>(1);
    auto [qtx2, qrx2] = make_queue<int>(1);
    qrx1 = std::move(qrx2);
    int value = 1;
    EXPECT_EQ(qtx1.try_send(value), TrySend::Closed);

    auto b1 = make_broadcast<int>(1);
    auto sub = b1.subscribe();
    // Assigning a new broadcast ends the old one, so the existing subscriber reads Closed.
    b1 = make_broadcast<int>(1);
    EXPECT_EQ(sub.try_recv(), Received<int>(Closed{}));
}

}  // namespace kiv::rt
