/*
 * Checks Notify, which keeps at most one stored permit: notify_one leaves a permit for a later
 * wait or wakes a current waiter, and a notified() wait that completes takes the permit.
 * wait_notified races one such wait against a timer, so an index of 1 shows that no permit was
 * there.
 */
#include "rt/notify.hpp"
#include "rt/select.hpp"
#include "rt/sleep.hpp"
#include "support/rt.hpp"
#include "support/run.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace kiv::rt {
namespace {

using namespace std::chrono_literals;

// Index 0 when a permit was there (or came) within `limit`, 1 when the timer won.
std::size_t wait_notified(Notify& notify, Clock::duration limit) {
    // test::run drives the coroutine to its end and returns select's index.
    return test::run([&]() -> asio::awaitable<std::size_t> {
        auto notified = notify.notified();
        Sleep timer(limit);
        co_return co_await select(notified, timer);
    }());
}

TEST(RtNotify, ANoticeBeforeTheWaitIsStoredAndSeveralCountAsOne) {
    Notify notify;
    notify.notify_one();
    notify.notify_one();
    notify.notify_one();
    // Three notices store a single permit: the first wait takes it at once, and the second finds
    // nothing and times out.
    EXPECT_EQ(wait_notified(notify, 5s), 0u);
    EXPECT_EQ(wait_notified(notify, 30ms), 1u);
}

TEST(RtNotify, ANoticeWakesAWaiter) {
    Notify notify;
    auto wait = [&]() -> asio::awaitable<void> {
        auto notified = notify.notified();
        co_await wait_for(notified);
    };
    auto waiting = test::spawn_future(wait());
    EXPECT_FALSE(test::ready_within(waiting, 30ms));
    // The notice comes from a thread outside the runtime.
    std::thread([&] { notify.notify_one(); }).join();
    EXPECT_TRUE(test::ready_within(waiting, 5s));
    // The waiter took the permit.
    EXPECT_EQ(wait_notified(notify, 30ms), 1u);
}

TEST(RtNotify, ACancelledWaitTakesNoPermit) {
    Notify notify;
    auto wait = [&]() -> asio::awaitable<void> {
        auto notified = notify.notified();
        co_await wait_for(notified);
    };
    test::Cancellable waiter(wait());
    waiter.settle();
    // Cancelling the settled waiter ends its wait before any notice, so the permit from the
    // following notify_one stays stored for the next wait.
    waiter.cancel();
    EXPECT_EQ(waiter.result(), test::Ending::Aborted);
    notify.notify_one();
    EXPECT_EQ(wait_notified(notify, 5s), 0u);
}

}  // namespace
}  // namespace kiv::rt
