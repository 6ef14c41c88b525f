#include "rt/queue.hpp"
#include "rt/clock.hpp"
#include "support/rt.hpp"
#include "support/run.hpp"
#include "support/tx_bench.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kiv::rt {
namespace {

using namespace std::chrono_literals;
using test::SteadyClock;

TEST(RtQueue, HoldsCapacityValuesThenReportsFull) {
    auto [tx, rx] = make_queue<int>(3);
    for (int i = 0; i < 3; ++i) {
        int v = i;
        EXPECT_EQ(tx.try_send(v), TrySend::Sent);
    }
    int extra = 3;
    EXPECT_EQ(tx.try_send(extra), TrySend::Full);
    EXPECT_EQ(extra, 3);
    EXPECT_EQ(rx.size(), 3u);
    EXPECT_EQ(rx.try_recv(), 0);
    EXPECT_EQ(tx.try_send(extra), TrySend::Sent);
    EXPECT_EQ(rx.size(), 3u);
}

TEST(RtQueue, ValuesLeaveInQueueOrderAcrossSenders) {
    auto [a, rx] = make_queue<std::string>(8);
    auto b = a;
    EXPECT_FALSE(test::run(a.send_timeout("a1", 20ms)));
    EXPECT_FALSE(test::run(b.send_timeout("b1", 20ms)));
    EXPECT_FALSE(test::run(a.send_timeout("a2", 20ms)));
    EXPECT_FALSE(test::run(b.send_timeout("b2", 20ms)));
    for (const char* expected : {"a1", "b1", "a2", "b2"}) {
        EXPECT_EQ(test::run(rx.recv()), expected);
    }
    EXPECT_EQ(rx.try_recv(), std::nullopt);
}

// The time limits on a clock the test advances: each send ends exactly at its limit.
TEST(RtQueue, SendTimeoutHandsTheValueBackWhenNoRoomFreesInTime) {
    ManualClock clock;
    auto [tx, rx] = make_queue<std::unique_ptr<int>>(1);
    EXPECT_FALSE(test::run(tx.send_timeout(std::make_unique<int>(1), 20ms)));  // room: no wait

    auto value = std::make_unique<int>(2);
    int* const original = value.get();
    auto sending = test::spawn_future(tx.send_timeout(std::move(value), 50ms));
    ASSERT_TRUE(clock.wait_for_deadlines({clock.now() + 50ms}));
    clock.advance(49ms);
    EXPECT_FALSE(test::ready_within(sending, 0s));
    clock.advance(1ms);
    ASSERT_TRUE(test::ready_within(sending, 5s));
    auto back = sending.get();
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->get(), original);  // the very value, not a copy
    EXPECT_EQ(rx.size(), 1u);
    EXPECT_EQ(*test::run(rx.recv()), 1);
}

TEST(RtQueue, SendTimeoutSucceedsWhenRoomFreesWithinTheLimit) {
    ManualClock clock;
    auto [tx, rx] = make_queue<int>(1);
    int first = 1;
    ASSERT_EQ(tx.try_send(first), TrySend::Sent);
    auto sending = test::spawn_future(tx.send_timeout(2, 10s));
    ASSERT_TRUE(clock.wait_for_deadlines({clock.now() + 10s}));  // waiting for room
    EXPECT_EQ(rx.try_recv(), 1);
    ASSERT_TRUE(test::ready_within(sending, 5s));
    EXPECT_EQ(sending.get(), std::nullopt);
    EXPECT_EQ(rx.try_recv(), 2);
}

// Room for one value goes to the first waiting sender whose time limit has not run out. Room
// that frees just as the first one's limit has passed (its timer has fired, and it has not run
// again) must go to the next sender rather than stay unused: exactly one of the two is queued.
TEST(RtQueue, RoomLeftByASenderThatTimedOutGoesToTheNextSender) {
    ManualClock clock;
    const auto start = clock.now();
    auto [tx, rx] = make_queue<int>(1);
    int filler = 0;
    ASSERT_EQ(tx.try_send(filler), TrySend::Sent);
    auto first = test::spawn_future(tx.send_timeout(1, 60ms));
    ASSERT_TRUE(clock.wait_for_deadlines({start + 60ms}));  // first in line
    auto second = test::spawn_future(tx.send_timeout(2, 60s));
    ASSERT_TRUE(clock.wait_for_deadlines({start + 60ms, start + 60s}));
    {
        test::HeldRuntime held;  // neither sender can run again
        clock.advance(60ms);
        EXPECT_EQ(rx.try_recv(), 0);
    }
    ASSERT_TRUE(test::ready_within(first, 5s));
    EXPECT_EQ(first.get(), 1);  // handed back: its limit had passed
    ASSERT_TRUE(test::ready_within(second, 5s));
    EXPECT_EQ(second.get(), std::nullopt);
    EXPECT_EQ(rx.try_recv(), 2);
    EXPECT_EQ(rx.try_recv(), std::nullopt);
}

// Room that frees while a sender waits takes its value at once, before the sender runs again:
// the queue refills as fast as it drains, however busy the worker is. The sender then reports
// its value sent even when its time limit has passed meanwhile (its select sees the timer ready
// too, and must not let it win: the value is gone).
TEST(RtQueue, RoomTakesAWaitingSendersValueAtOnceAndTheSenderReportsItSent) {
    ManualClock clock;
    auto [tx, rx] = make_queue<int>(1);
    int filler = 0;
    ASSERT_EQ(tx.try_send(filler), TrySend::Sent);
    auto sending = test::spawn_future(tx.send_timeout(1, 50ms));
    ASSERT_TRUE(clock.wait_for_deadlines({clock.now() + 50ms}));  // in line
    {
        test::HeldRuntime held;  // the sender cannot run again
        EXPECT_EQ(rx.try_recv(), 0);
        EXPECT_EQ(rx.size(), 1u);  // its value is in already
        clock.advance(50ms);       // and its limit passes
    }
    ASSERT_TRUE(test::ready_within(sending, 5s));
    EXPECT_EQ(sending.get(), std::nullopt);
    EXPECT_EQ(rx.try_recv(), 1);
}

// Senders waiting for room get it in the order they came, and a send that must not overtake
// them is refused while any of them waits, even while room is free.
TEST(RtQueue, WaitingSendersGetRoomInTheirOrderAndAreNotOvertaken) {
    auto [tx, rx] = make_queue<int>(1);
    int filler = 0;
    ASSERT_EQ(tx.try_send(filler), TrySend::Sent);
    std::vector<std::future<std::optional<int>>> senders;
    for (int value = 1; value <= 3; ++value) {
        senders.push_back(test::spawn_future(tx.send_timeout(value, 60s)));
        EXPECT_FALSE(test::ready_within(senders.back(), 10ms));  // in line, in this order
    }
    int late = 99;
    for (int expected = 0; expected < 3; ++expected) {
        {
            test::HeldRuntime held;  // the sender woken for the room cannot take it yet
            EXPECT_EQ(rx.try_recv(), expected);
            EXPECT_EQ(tx.try_send_behind_waiting(late), TrySend::Full);
        }
        ASSERT_TRUE(test::ready_within(senders[expected], 5s));
        EXPECT_EQ(senders[expected].get(), std::nullopt);
    }
    EXPECT_EQ(rx.try_recv(), 3);
    EXPECT_EQ(tx.try_send_behind_waiting(late), TrySend::Sent);
    EXPECT_EQ(rx.try_recv(), 99);
}

TEST(RtQueue, SendsFailAtOnceOnceTheReceiverIsGone) {
    auto [tx, rx] = make_queue<int>(4);
    { auto gone = std::move(rx); }
    const auto began = SteadyClock::now();
    auto back = test::run(tx.send_timeout(7, 10s));
    EXPECT_LT(SteadyClock::now() - began, 5s);
    EXPECT_EQ(back, 7);
    int v = 8;
    EXPECT_EQ(tx.try_send(v), TrySend::Closed);
}

TEST(RtQueue, DroppingTheReceiverWakesASenderWaitingForRoom) {
    auto [tx, rx] = make_queue<int>(1);
    int first = 1;
    ASSERT_EQ(tx.try_send(first), TrySend::Sent);
    auto sending = test::spawn_future(tx.send_timeout(2, 10s));
    EXPECT_FALSE(test::ready_within(sending, 30ms));
    { auto gone = std::move(rx); }
    ASSERT_TRUE(test::ready_within(sending, 5s));
    EXPECT_EQ(sending.get(), 2);
}

TEST(RtQueue, ClosingDropsTheHeldValues) {
    auto [tx, rx] = make_queue<std::shared_ptr<int>>(4);
    auto held = std::make_shared<int>(1);
    std::weak_ptr<int> watch = held;
    ASSERT_EQ(tx.try_send(held), TrySend::Sent);
    EXPECT_FALSE(watch.expired());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(watch.expired());
}

TEST(RtQueue, RecvWaitsForTheNextValue) {
    auto [tx, rx] = make_queue<int>(4);
    auto receiving = test::spawn_future(rx.recv());
    EXPECT_FALSE(test::ready_within(receiving, 30ms));
    std::thread([&tx] {
        int v = 42;
        EXPECT_EQ(tx.try_send(v), TrySend::Sent);
    }).join();
    ASSERT_TRUE(test::ready_within(receiving, 5s));
    EXPECT_EQ(receiving.get(), 42);
}

// Many senders on a small queue, each waiting for room again and again: every value arrives
// exactly once and each sender's values keep their order.
TEST(RtQueue, ConcurrentSendersLoseNothingAndKeepTheirOrder) {
    constexpr int kSenders = 4;
    const int per_sender = 20'000 / test::kStressDivisor;
    auto [tx, rx] = make_queue<std::pair<int, int>>(4);
    std::vector<std::future<void>> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.push_back(test::spawn_future(
            [](QueueSender<std::pair<int, int>> tx, int s, int count) -> asio::awaitable<void> {
                for (int i = 0; i < count;) {
                    if (!co_await tx.send_timeout({s, i}, 1ms)) {
                        ++i;
                    }
                }
            }(tx, s, per_sender)));
    }
    std::vector<int> next(kSenders, 0);
    std::atomic<int> received{0};
    // A named closure: the coroutine refers to its captures until it ends.
    auto receive_all = [&]() -> asio::awaitable<void> {
        for (int n = 0; n < kSenders * per_sender; ++n) {
            auto [s, i] = co_await rx.recv();
            EXPECT_EQ(i, next[s]) << "sender " << s;
            next[s] = i + 1;
            ++received;
        }
    };
    auto receiving = test::spawn_future(receive_all());
    ASSERT_TRUE(test::ready_while_progressing(receiving, [&] { return received.load(); }))
        << "nothing arrived after value " << received.load();
    receiving.get();
    for (auto& f : senders) {
        ASSERT_TRUE(test::ready_within(f, 10s));
    }
    EXPECT_EQ(next, std::vector<int>(kSenders, per_sender));
    EXPECT_EQ(rx.try_recv(), std::nullopt);
}

// The same with the values taken on a thread of their own, so that room frees while a sender
// is between its look and its leaving the line: every value still arrives exactly once (none
// twice, none as the empty husk of a value already sent).
TEST(RtQueue, ValuesTakenOnAnotherThreadArriveExactlyOnce) {
    constexpr int kSenders = 4;
    const int per_sender = 20'000 / test::kStressDivisor;
    auto [tx, rx] = make_queue<std::string>(2);
    std::vector<std::future<void>> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.push_back(test::spawn_future(
            [](QueueSender<std::string> tx, int s, int count) -> asio::awaitable<void> {
                for (int i = 0; i < count; ++i) {
                    EXPECT_FALSE(co_await tx.send_timeout(
                        std::to_string(s) + ":" + std::to_string(i), std::chrono::seconds(30)));
                }
            }(tx, s, per_sender)));
    }
    std::vector<int> next(kSenders, 0);
    int n = 0;
    test::StallWatch watch([&] { return n; });
    while (n < kSenders * per_sender) {
        const std::optional<std::string> value = rx.try_recv();
        if (!value) {
            ASSERT_FALSE(watch.stalled()) << "nothing arrived after value " << n;
            continue;
        }
        ++n;
        const auto colon = value->find(':');
        ASSERT_NE(colon, std::string::npos) << "a value arrived empty";
        const int s = std::stoi(value->substr(0, colon));
        EXPECT_EQ(std::stoi(value->substr(colon + 1)), next[s]) << "sender " << s;
        next[s] += 1;
    }
    for (auto& f : senders) {
        ASSERT_TRUE(test::ready_within(f, 10s));
    }
    EXPECT_EQ(next, std::vector<int>(kSenders, per_sender));
    EXPECT_EQ(rx.try_recv(), std::nullopt);
}

}  // namespace
}  // namespace kiv::rt
