/*
 * Checks ManualClock, a clock the test moves by hand: while one exists, Clock::now() reads its
 * time, and sleeps, selects and blocking waits arm timers on it that fire only when it is
 * advanced. Each test first blocks in wait_for_timers until the expected number of timers is
 * armed, so that the advances that follow cannot come before the timers exist. deadlines() lists
 * the armed timers, and a timer leaves that list once it fires or its wait ends.
 */
#include "rt/clock.hpp"
#include "rt/ctrl_c.hpp"
#include "rt/select.hpp"
#include "rt/sleep.hpp"
#include "support/rt.hpp"
#include "support/run.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

namespace kiv::rt {
namespace {

using namespace std::chrono_literals;

TEST(RtManualClock, StandsStillUntilAdvancedAndFiresEachTimerAtItsDeadline) {
    ManualClock clock;
    const auto start = clock.now();
    // The static Clock::now() reads the manual clock's time while it is alive, which is why it
    // equals `start`.
    EXPECT_EQ(Clock::now(), start);
    auto first = test::spawn_future(sleep_for(40ms));
    auto second = test::spawn_future(sleep_for(100ms));
    // The sleeps run on the runtime's threads, so the clock must see both timers armed before it
    // is advanced.
    ASSERT_TRUE(clock.wait_for_timers(2));
    EXPECT_EQ(clock.deadlines(), (std::vector{start + 40ms, start + 100ms}));

    clock.advance(39ms);
    EXPECT_EQ(Clock::now(), start + 39ms);
    EXPECT_EQ(clock.deadlines().size(), 2u);
    // Reaching start + 40ms exactly fires the first timer, so a deadline counts as due once the
    // time equals it.
    clock.advance(1ms);
    EXPECT_TRUE(test::ready_within(first, 5s));
    EXPECT_EQ(clock.deadlines(), (std::vector{start + 100ms}));
    EXPECT_FALSE(test::ready_within(second, 0s));

    // advance_to_next jumps straight to the earliest armed deadline, here start + 100ms, and
    // returns false once no timer is left.
    EXPECT_TRUE(clock.advance_to_next());
    EXPECT_EQ(Clock::now(), start + 100ms);
    EXPECT_TRUE(test::ready_within(second, 5s));
    EXPECT_FALSE(clock.advance_to_next());
}

TEST(RtManualClock, TheEarlierOfTwoSleepsWinsASelect) {
    ManualClock clock;
    // select returns the index of the first awaitable that is ready, so `sooner`, second in the
    // call, wins as index 1.
    auto race = [&]() -> asio::awaitable<std::size_t> {
        Sleep later(30ms);
        Sleep sooner(20ms);
        co_return co_await select(later, sooner);
    };
    auto won = test::spawn_future(race());
    ASSERT_TRUE(clock.wait_for_timers(2));
    // 25ms passes the 20ms deadline but not the 30ms one, so only `sooner` can be ready.
    clock.advance(25ms);
    ASSERT_TRUE(test::ready_within(won, 5s));
    EXPECT_EQ(won.get(), 1u);
    EXPECT_TRUE(clock.deadlines().empty());  // the loser's timer went with its wait
}

TEST(RtManualClock, AnEndlessSleepShowsAsArmedButNeverDue) {
    ManualClock clock;
    // A maximum duration gives a deadline of time_point::max, which advance_to_next never jumps
    // to.
    test::Cancellable sleeper(sleep_for(Clock::duration::max()));
    ASSERT_TRUE(clock.wait_for_timers(1));
    EXPECT_EQ(clock.deadlines(), std::vector{Clock::time_point::max()});
    EXPECT_FALSE(clock.advance_to_next());
    sleeper.cancel();
    EXPECT_EQ(sleeper.result(5s), test::Ending::Aborted);
}

// The blocking pool's pauses wait on the same clock.
TEST(RtManualClock, ABlockingWaitEndsWhenTheClockReachesItsDeadline) {
    ManualClock clock;
    const auto deadline = clock.now() + 1h;
    // The blocking wait runs on a thread of its own and returns false when it ends at its deadline
    // with no SIGINT.
    auto waiting = std::async(std::launch::async, [&] {
        CtrlC listener;
        return listener.wait_blocking_until(deadline);
    });
    ASSERT_TRUE(clock.wait_for_timers(1));
    // One nanosecond short of the deadline the wait must still be blocked.
    clock.advance(1h - 1ns);
    EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
    clock.advance(1ns);
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(waiting.get());
}

// A test that ends with a task still waiting leaves that task to the steady clock.
TEST(RtManualClock, WaitsLeftWhenTheClockGoesGoOnInRealTime) {
    std::future<void> sleeping;
    {
        ManualClock clock;
        sleeping = test::spawn_future(sleep_for(10ms));
        ASSERT_TRUE(clock.wait_for_timers(1));
    }
    EXPECT_TRUE(test::ready_within(sleeping, 5s));
}

}  // namespace
}  // namespace kiv::rt
