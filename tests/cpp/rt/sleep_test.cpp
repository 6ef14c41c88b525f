/*
 * Checks Duration splitting and saturating deadline arithmetic, then Sleep: its deadline, polling,
 * losing a select to a shorter sleep, cancellation, and several sleeps sharing the runtime's
 * timer. While a ManualClock exists, deadlines and polls in that test follow it and move only on
 * advance. The last test uses real time with wide slack.
 */
#include "rt/sleep.hpp"
#include "rt/clock.hpp"
#include "rt/duration.hpp"
#include "rt/select.hpp"
#include "support/rt.hpp"
#include "support/run.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <vector>

namespace kiv::rt {
namespace {

using namespace std::chrono_literals;

TEST(RtDuration, FromMillisSplitsIntoSecondsAndNanoseconds) {
    struct Case {
        std::uint64_t ms;
        Duration expected;
    };
    // 1234 ms splits into 1 s and 234'000'000 ns: whole seconds are ms / 1000 and the remainder is
    // scaled to nanoseconds, so UINT64_MAX keeps every second and never overflows.
    for (const Case c :
         {Case{0, {0, 0}}, Case{1, {0, 1'000'000}}, Case{999, {0, 999'000'000}}, Case{1000, {1, 0}},
          Case{1234, {1, 234'000'000}}, Case{UINT64_MAX, {18'446'744'073'709'551, 615'000'000}}}) {
        EXPECT_EQ(Duration::from_millis(c.ms), c.expected) << c.ms << " ms";
    }
}

TEST(RtDuration, DeadlinesSaturateInsteadOfOverflowing) {
    const auto now = Clock::now();
    const auto never = Clock::time_point::max();
    // Each of these sums is beyond what Clock::time_point holds, so the result is clamped to
    // time_point::max(), even a 2 ns step from 1 ns before max.
    EXPECT_EQ(saturating_add(now, Duration::max()), never);
    EXPECT_EQ(saturating_add(now, Duration::from_millis(UINT64_MAX)), never);
    EXPECT_EQ(saturating_add(now, Duration{UINT64_MAX / 2, 0}), never);
    EXPECT_EQ(saturating_add(now, Clock::duration::max()), never);
    EXPECT_EQ(saturating_add(never - 1ns, Duration{0, 2}), never);
    // Representable ones are exact.
    EXPECT_EQ(saturating_add(now, Duration{1000, 5}), now + 1000s + 5ns);
    EXPECT_EQ(saturating_add(now, Duration::from_millis(1500)), now + 1500ms);
    EXPECT_EQ(saturating_add(now, Duration{0, 999'999'999}), now + 999'999'999ns);
    // A negative Clock::duration is accepted and moves the deadline back.
    EXPECT_EQ(saturating_add(now, Clock::duration(-5s)), now - 5s);
}

TEST(RtSleep, AnEndlessSleepIsNeverDueAndLosesToAShortOne) {
    // Both forms of an endless duration must give a deadline of time_point::max(), which poll
    // never reaches.
    for (const Duration endless : {Duration::max(), Duration::from_millis(UINT64_MAX)}) {
        Sleep never(endless);
        EXPECT_EQ(never.deadline(), Clock::time_point::max());
        EXPECT_FALSE(never.poll());
        auto race = [&]() -> asio::awaitable<std::size_t> {
            Sleep soon(10ms);
            co_return co_await select(never, soon);
        };
        // Index 1 means soon won; an endless sleep that fired would return 0.
        EXPECT_EQ(test::run(race()), 1u);
    }
}

TEST(RtSleep, MeasuresFromItsMakingAndNeverEndsEarly) {
    ManualClock clock;
    const auto began = clock.now();
    // The deadline is fixed when the Sleep is made, not when it is first polled or awaited.
    Sleep sleep(40ms);
    EXPECT_EQ(sleep.deadline(), began + 40ms);
    clock.advance(39ms);
    EXPECT_FALSE(sleep.poll());
    clock.advance(1ms);
    EXPECT_TRUE(sleep.poll());

    // Made after 40 ms were advanced, so its 30 ms count from there and its deadline is began + 70
    // ms.
    auto sleeping = test::spawn_future(sleep_for(30ms));
    // Waits until the sleep has armed one timer on the manual clock, so the advances below are
    // seen by it.
    ASSERT_TRUE(clock.wait_for_timers(1));
    EXPECT_EQ(clock.deadlines(), std::vector{began + 70ms});
    clock.advance(29ms);
    // A zero wait: 29 of 30 ms must leave it pending.
    EXPECT_FALSE(test::ready_within(sleeping, 0s));
    clock.advance(1ms);
    EXPECT_TRUE(test::ready_within(sleeping, 5s));
}

TEST(RtSleep, ACancelledSleepEndsAtOnce) {
    // settle parks the sleep before cancel; it must end Aborted within 5 s, not after the hour.
    test::Cancellable sleeper(sleep_for(1h));
    sleeper.settle();
    sleeper.cancel();
    EXPECT_EQ(sleeper.result(5s), test::Ending::Aborted);
}

// Sleeps armed at once share the runtime's one timer: one armed after a later one, and the
// earliest disarmed before its time, still leave each to end at its own deadline, never
// before it, in the order of their deadlines. Real time (the shared timer serves the steady
// clock): the early ones must end well before the late one's deadline, the rest loosely.
TEST(RtSleep, SleepsArmedTogetherEachEndAtTheirOwnDeadline) {
    struct Ended {
        Clock::duration after;
        int order;
    };
    auto order = std::make_shared<std::atomic<int>>(0);
    auto timed = [](Clock::duration d,
                    std::shared_ptr<std::atomic<int>> order) -> asio::awaitable<Ended> {
        const auto began = Clock::now();
        co_await sleep_for(d);
        co_return Ended{Clock::now() - began, order->fetch_add(1)};
    };
    // Armed in the order 2 s, 100 ms, 50 ms, 200 ms, so the shared timer sees later sleeps armed
    // before earlier ones and loses its earliest entry to the cancel.
    auto late = test::spawn_future(timed(2s, order));
    auto early = test::spawn_future(timed(100ms, order));
    test::Cancellable earliest(sleep_for(50ms));
    earliest.settle();
    auto middle = test::spawn_future(timed(200ms, order));
    earliest.cancel();
    EXPECT_EQ(earliest.result(5s), test::Ending::Aborted);

    struct Case {
        std::future<Ended>* future;
        Clock::duration d;
        Clock::duration slack;
    };
    int expected_order = 0;
    // The order counter is taken as each sleep ends, so it must read 0, 1, 2 in deadline order;
    // the early slack keeps early and middle under 1.6 s and 1.7 s, before late's 2 s deadline.
    for (const Case c :
         {Case{&early, 100ms, 1500ms}, Case{&middle, 200ms, 1500ms}, Case{&late, 2s, 5s}}) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(c.d).count();
        ASSERT_TRUE(test::ready_within(*c.future, 10s)) << ms << " ms";
        const Ended ended = c.future->get();
        EXPECT_GE(ended.after, c.d) << ms << " ms";
        EXPECT_LT(ended.after, c.d + c.slack) << ms << " ms";
        EXPECT_EQ(ended.order, expected_order++) << ms << " ms";
    }
}

}  // namespace
}  // namespace kiv::rt
