#include "rt/mutex.hpp"
#include "rt/sleep.hpp"
#include "support/rt.hpp"
#include "support/run.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace kiv::rt {
namespace {

using namespace std::chrono_literals;
using test::Cancellable;

// Takes the lock, notes the order in which it got it, and lets go at once.
asio::awaitable<void> take_in_turn(Mutex<std::vector<int>>& m, int id) {
    auto guard = co_await m.lock();
    guard->push_back(id);
}

// Takes the lock and counts that it held it.
asio::awaitable<void> take_once(Mutex<int>& m, std::atomic<int>& held) {
    auto guard = co_await m.lock();
    ++*guard;
    ++held;
}

TEST(RtMutex, GuardsItsValueAndTryLockFailsWhileHeld) {
    Mutex<int> m(3);
    auto read = [&]() -> asio::awaitable<int> {
        auto guard = co_await m.lock();
        EXPECT_FALSE(m.try_lock().has_value());
        co_return *guard;
    };
    EXPECT_EQ(test::run(read()), 3);
    auto guard = m.try_lock();
    ASSERT_TRUE(guard.has_value());
    **guard = 4;
    EXPECT_FALSE(m.try_lock().has_value());
    guard.reset();
    EXPECT_EQ(**m.try_lock(), 4);
}

TEST(RtMutex, WaitersGetTheLockInTheOrderTheyAsked) {
    Mutex<std::vector<int>> m;
    auto holder = m.try_lock();
    std::vector<std::unique_ptr<Cancellable>> waiters;
    for (int id = 0; id < 8; ++id) {
        waiters.push_back(std::make_unique<Cancellable>(take_in_turn(m, id)));
        waiters.back()->settle();  // in line before the next one asks
    }
    holder.reset();
    for (auto& w : waiters) {
        EXPECT_EQ(w->result(), test::Ending::Returned);
    }
    EXPECT_EQ(**m.try_lock(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(RtMutex, UnlockHandsTheLockToTheFirstWaiterWithoutBargingIn) {
    Mutex<std::vector<int>> m;
    auto holder = m.try_lock();
    // The waiter's strand is kept busy, so it cannot run before the try_lock below.
    Cancellable waiter(take_in_turn(m, 1));
    waiter.settle();
    bool barged = true;
    waiter.on_strand([&](Cancellable&) {
        holder.reset();
        barged = m.try_lock().has_value();
    });
    EXPECT_FALSE(barged);
    EXPECT_EQ(waiter.result(), test::Ending::Returned);
    EXPECT_EQ(**m.try_lock(), std::vector<int>{1});
}

TEST(RtMutex, ACancelledWaiterLeavesTheLine) {
    Mutex<std::vector<int>> m;
    auto holder = m.try_lock();
    Cancellable first(take_in_turn(m, 1));
    first.settle();
    Cancellable second(take_in_turn(m, 2));
    second.settle();
    Cancellable third(take_in_turn(m, 3));
    third.settle();

    second.cancel();
    EXPECT_EQ(second.result(), test::Ending::Aborted);
    holder.reset();
    EXPECT_EQ(first.result(), test::Ending::Returned);
    EXPECT_EQ(third.result(), test::Ending::Returned);
    EXPECT_EQ(**m.try_lock(), (std::vector<int>{1, 3}));
}

TEST(RtMutex, ACancelledHolderReleasesTheLock) {
    Mutex<int> m(0);
    std::atomic<bool> holding{false};
    auto hold_for_ever = [&]() -> asio::awaitable<void> {
        auto guard = co_await m.lock();
        holding = true;
        co_await sleep_for(std::chrono::hours(1));
    };
    Cancellable holder(hold_for_ever());
    holder.settle();
    ASSERT_TRUE(holding);
    std::atomic<int> held{0};
    Cancellable waiter(take_once(m, held));
    waiter.settle();
    EXPECT_FALSE(waiter.ended_within(30ms));

    holder.cancel();
    EXPECT_EQ(holder.result(), test::Ending::Aborted);
    EXPECT_EQ(waiter.result(), test::Ending::Returned);
    EXPECT_EQ(held, 1);
    EXPECT_TRUE(m.try_lock().has_value());
}

// The waiter `w` is in line behind a holder, `x` behind `w`. The holder lets go and `w` is
// cancelled in each order, including a cancel that lands after the lock was handed to `w` but
// before `w` ran again. Whatever `w` ends with, the lock passes on to `x` and is free after.
TEST(RtMutex, CancellingAWaiterAroundTheHandOverNeverLeaksTheLock) {
    enum class Order { CancelThenRelease, CancelAndReleaseBeforeItRuns, ReleaseThenCancel };
    for (const Order order : {Order::CancelThenRelease, Order::CancelAndReleaseBeforeItRuns,
                              Order::ReleaseThenCancel}) {
        SCOPED_TRACE(static_cast<int>(order));
        Mutex<int> m(0);
        auto holder = m.try_lock();
        std::atomic<int> w_held{0};
        std::atomic<int> x_held{0};
        Cancellable w(take_once(m, w_held));
        w.settle();
        Cancellable x(take_once(m, x_held));
        x.settle();

        switch (order) {
            case Order::CancelThenRelease:
                w.cancel();
                EXPECT_EQ(w.result(), test::Ending::Aborted);
                holder.reset();
                break;
            case Order::CancelAndReleaseBeforeItRuns:
                // Both in one handler on w's strand: w resumes, aborted, only after the lock was
                // handed to it.
                w.on_strand([&](Cancellable& self) {
                    self.emit_cancel();
                    holder.reset();
                });
                EXPECT_EQ(w.result(), test::Ending::Aborted);
                break;
            case Order::ReleaseThenCancel:
                w.on_strand([&](Cancellable& self) {
                    holder.reset();
                    self.emit_cancel();
                });
                // The grant came first: w got the lock and let it go.
                EXPECT_EQ(w.result(), test::Ending::Returned);
                break;
        }
        EXPECT_EQ(x.result(), test::Ending::Returned);
        EXPECT_EQ(w_held, order == Order::ReleaseThenCancel ? 1 : 0);
        EXPECT_EQ(x_held, 1);
        EXPECT_TRUE(m.try_lock().has_value());
    }
}

// The same race left to the threads: the release on the test's thread, the cancel on w's strand.
TEST(RtMutex, CancelRacingTheHandOverNeverLeaksTheLock) {
    const int rounds = 2000 / test::kStressDivisor;
    int w_aborted = 0;
    for (int round = 0; round < rounds; ++round) {
        Mutex<int> m(0);
        auto holder = m.try_lock();
        std::atomic<int> w_held{0};
        std::atomic<int> x_held{0};
        Cancellable w(take_once(m, w_held));
        w.settle();
        Cancellable x(take_once(m, x_held));
        x.settle();
        w.cancel();
        holder.reset();
        const test::Ending w_end = w.result();
        ASSERT_NE(w_end, test::Ending::Threw);
        w_aborted += w_end == test::Ending::Aborted;
        ASSERT_EQ(x.result(), test::Ending::Returned);
        ASSERT_EQ(w_held, w_end == test::Ending::Aborted ? 0 : 1);
        ASSERT_EQ(x_held, 1);
        ASSERT_TRUE(m.try_lock().has_value()) << "round " << round;
    }
    RecordProperty("w_aborted", w_aborted);
}

}  // namespace
}  // namespace kiv::rt
