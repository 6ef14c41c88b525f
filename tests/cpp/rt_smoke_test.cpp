/*
 * Quick end-to-end checks of the runtime primitives: a capacity-one queue with timed sends, select
 * with Notify and Ctrl-C, broadcast lag and close, watch, and the async Mutex. Each test drives
 * its coroutine to completion with test::run.
 */
#include "rt/broadcast.hpp"
#include "rt/ctrl_c.hpp"
#include "rt/mutex.hpp"
#include "rt/notify.hpp"
#include "rt/queue.hpp"
#include "rt/watch.hpp"
#include "support/run.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace kiv::rt {
using namespace std::chrono_literals;

TEST(RtSmoke, QueueSendsAndTimesOut) {
    auto [tx, rx] = make_queue<int>(1);
    // Capacity one: the first send fits and returns an empty optional; the second times out after
    // 20 ms and hands back its value 2.
    auto first = test::run(tx.send_timeout(1, 20ms));
    EXPECT_FALSE(first.has_value());
    auto second = test::run(tx.send_timeout(2, 20ms));
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, 2);
    EXPECT_EQ(test::run(rx.recv()), 1);
}

TEST(RtSmoke, SelectPicksTheReadyEvent) {
    Notify notify;
    notify.notify_one();
    auto index = test::run([&]() -> asio::awaitable<std::size_t> {
        Sleep timer(10s);
        auto notified = notify.notified();
        co_return co_await select(timer, notified);
    }());
    EXPECT_EQ(index, 1u);
}

TEST(RtSmoke, CtrlCListenerSeesLaterSignal) {
    auto index = test::run([&]() -> asio::awaitable<std::size_t> {
        CtrlC listener;
        Sleep timer(5s);
        // SIGINT is raised after the CtrlC listener exists, so it sees the signal; index 1 is the
        // listener.
        std::raise(SIGINT);
        co_return co_await select(timer, listener);
    }());
    EXPECT_EQ(index, 1u);
}

TEST(RtSmoke, BroadcastLagsAndCloses) {
    auto tx = std::make_unique<BroadcastSender<int>>(make_broadcast<int>(2));
    auto sub = tx->subscribe();
    for (int i = 0; i < 3; ++i) {
        tx->send(i);
    }
    // Capacity 2 with 3 sends drops the oldest, 0: the subscriber first gets Lagged{1}, then 1 and
    // 2, and values queued before the sender went still arrive ahead of Closed.
    EXPECT_EQ(sub.try_recv(), Received<int>(Lagged{1}));
    EXPECT_EQ(sub.try_recv(), Received<int>(1));
    tx.reset();
    EXPECT_EQ(sub.try_recv(), Received<int>(2));
    EXPECT_EQ(test::run(sub.recv()), Received<int>(Closed{}));
}

TEST(RtSmoke, WatchAndMutex) {
    auto [tx, rx] = make_watch<int>(0);
    tx.send(5);
    EXPECT_EQ(test::run(rx.changed()), Change::Changed);
    EXPECT_EQ(rx.borrow(), 5);
    Mutex<int> m(3);
    auto value = test::run([&]() -> asio::awaitable<int> {
        auto guard = co_await m.lock();
        co_return *guard;
    }());
    EXPECT_EQ(value, 3);
    // The guard was released when the coroutine ended, so try_lock succeeds.
    EXPECT_TRUE(m.try_lock().has_value());
}

}  // namespace kiv::rt
